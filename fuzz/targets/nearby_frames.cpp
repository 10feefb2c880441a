// The nearby frame reader over what a peer sends. However the bytes are cut, the reader gives
// the same frames and the same end; each frame is valid UTF-8 within the limit and written back
// gives exactly the bytes it came from; the buffer never runs ahead of the bytes that arrived.
#include "nearby/events.h"
#include "nearby/frames.h"

#include "fuzz/target.h"

#include <optional>
#include <string>
#include <vector>

namespace {

using wl::nearby::FrameReader;

struct Outcome {
    std::vector<std::string> frames;
    std::optional<FrameReader::Error> error;
    std::size_t used = 0;
    bool operator==(const Outcome&) const = default;
};

Outcome read_cut(std::string_view stream, std::size_t piece) {
    FrameReader r;
    Outcome out;
    while (!stream.empty() && !out.error) {
        auto chunk = stream.substr(0, piece);
        stream.remove_prefix(chunk.size());
        while (!chunk.empty() && !out.error) {
            auto step = r.feed(chunk);
            WL_FUZZ_CHECK(step.used <= chunk.size());
            WL_FUZZ_CHECK(step.used > 0 || step.error);
            chunk.remove_prefix(step.used);
            out.used += step.used;
            if (step.frame) out.frames.push_back(std::move(*step.frame));
            out.error = step.error;
            // Set aside no more than the bytes of the frame under way, doubled as a string grows.
            WL_FUZZ_CHECK(r.held_bytes() <= 2 * out.used + 64);
        }
    }
    return out;
}

}  // namespace

WL_FUZZ_TARGET(nearby_frames) {
    if (input.empty()) return;
    const std::size_t piece = static_cast<unsigned char>(input[0]) % 16 + 1;
    const auto stream = input.substr(1);
    auto whole = read_cut(stream, stream.size() + 1);
    auto cut = read_cut(stream, piece);
    WL_FUZZ_CHECK(whole == cut);

    std::string again;
    for (const auto& f : whole.frames) {
        WL_FUZZ_CHECK(f.size() <= wl::nearby::kMaxFrameBytes);
        WL_FUZZ_CHECK(wl::nearby::is_valid_utf8(f));
        auto h = wl::nearby::frame_header(static_cast<std::uint32_t>(f.size()));
        again.append(h.begin(), h.end());
        again += f;
    }
    WL_FUZZ_CHECK(stream.substr(0, again.size()) == again);
    if (whole.error == FrameReader::Error::too_big) {
        // The length field that ended the stream follows the last good frame, and is too big.
        WL_FUZZ_CHECK(stream.size() >= again.size() + 4);
        auto p = reinterpret_cast<const unsigned char*>(stream.data() + again.size());
        std::size_t n = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
        WL_FUZZ_CHECK(n > wl::nearby::kMaxFrameBytes);
    }
}
