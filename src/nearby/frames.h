#pragma once
// The nearby wire format: frames of a 4-byte big-endian length and that many bytes of UTF-8
// text. The reader takes bytes as the network gives them, in pieces of any size.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wl::nearby {

std::array<unsigned char, 4> frame_header(std::uint32_t length);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

class FrameReader {
public:
    enum class Error { too_big, invalid_text };

    // Takes bytes from `in` up to the end of the next frame. Gives the frame's text once it is
    // complete (and consumes what it took from `in`); none when more bytes are needed. After an
    // error the stream cannot be read on.
    struct Step {
        std::size_t used = 0;
        std::optional<std::string> frame;
        std::optional<Error> error;
    };
    Step feed(std::string_view in);

    // Bytes of a frame that has begun and not ended.
    bool partial() const { return have_header_ || header_got_ > 0; }
    // The buffer set aside for the frame under way.
    std::size_t held_bytes() const { return payload_.capacity(); }

private:
    std::array<unsigned char, 4> header_{};
    std::size_t header_got_ = 0;
    bool have_header_ = false;
    std::size_t length_ = 0;
    // Grows with the bytes that arrive, never ahead of them: an announced length costs
    // nothing until the peer really sends it.
    std::string payload_;
};

}  // namespace wl::nearby
