#pragma once
// Writing a downloaded package where nobody else can reach it (a fresh folder only this user
// can enter, never through a link) and starting the installer that takes it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace fw {

struct PrivatePackage {
    std::filesystem::path folder;  // made 0700 for this package alone
    std::filesystem::path path;    // the package inside it, 0600
    base::UniqueFd fd;             // read-only, at offset 0
};

// The folder is made under $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp.
[[nodiscard]] std::expected<PrivatePackage, std::string> write_private_package(const std::string& app_name,
                                                                               const std::string& version,
                                                                               std::span<const std::uint8_t> bytes);
// The whole content behind fd, read from its start.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_all(int fd);
// Starts `program` with `args` (args[0] first), in a session of its own, not waited for.
[[nodiscard]] std::expected<void, std::string> start_installer(const std::string& program,
                                                               const std::vector<std::string>& args);
void remove_private_package(const PrivatePackage& p);

}  // namespace fw
