#pragma once
// SHA-256 as 64 lower-case hexadecimal digits: the form of every `sha` in the record,
// the replies and the uploads.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace wl::localstore {

std::string sha256_hex(std::string_view bytes);

// Hashes a file as it is read, in fixed-size pieces, so that memory stays flat whatever
// its size. Fails with the read error's text.
[[nodiscard]] std::expected<std::string, std::string> sha256_file(const std::filesystem::path& p);

}  // namespace wl::localstore
