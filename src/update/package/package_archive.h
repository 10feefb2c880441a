#pragma once
// The update package: a gzip-compressed tar archive of one installed version folder, led by a
// small description of what it holds:
//
//   weftlane-package.json      {"name":"weftlane-desktop","version":"0.10.8"}
//   0.10.8/                    the version folder as `cmake --install` lays it out
//   0.10.8/weftlane-desktop
//   ...
//
// Unpacking takes outside bytes apart, so it trusts none of them: only plain files, folders
// and links that stay inside the tree are made, never through a link, never over a file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace wl::update {

inline constexpr std::string_view kPackageDescription = "weftlane-package.json";
inline constexpr std::string_view kPackageName = "weftlane-desktop";

struct Unpacked {
    std::string version;      // from the description; the archive's folder has this name
    std::uint64_t files = 0;  // plain files written
    std::uint64_t bytes = 0;  // their total size
};

struct UnpackLimits {
    std::uint64_t max_bytes = std::uint64_t(4) << 30;  // what the files may add up to
    std::uint64_t max_entries = 200'000;
};

// Unpacks the version folder of `archive` into `into`, an empty folder that exists; the
// description is checked, not written. Files are flushed to disk before this returns. On
// failure `into` may hold a part of the tree: the caller removes it.
[[nodiscard]] std::expected<Unpacked, std::string> unpack_package(const std::filesystem::path& archive,
                                                                  const std::filesystem::path& into,
                                                                  const UnpackLimits& limits = {});

}  // namespace wl::update
