#pragma once
// SHA-256 as 64 lower-case hexadecimal digits: the form of every `sha` in the record,
// the replies and the uploads.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace wl::localstore {

std::string sha256_hex(std::string_view bytes);

// Hashes a file as it is read, in fixed-size pieces, so that memory stays flat whatever
// its size. Fails with the read error's text.
[[nodiscard]] std::expected<std::string, std::string> sha256_file(const std::filesystem::path& p);

// SHA-256 of bytes that arrive in pieces (a download as it is written).
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void add(std::string_view bytes);
    // The digest of everything added; the stream starts again empty.
    std::string hex();

private:
    struct State;
    std::unique_ptr<State> ctx_;
};

}  // namespace wl::localstore
