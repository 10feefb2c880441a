#pragma once
// The update host's manifest: the offered version, optional notes and date, and the package
// (its address and minisign signature) either at the top level or per platform key.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

struct UpdateManifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // base64 of the signature file's text
};

// Manifests are small; a larger answer is refused before it is read.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

// `platform_keys` in the order they are tried under "platforms". Errors: not a JSON object,
// a missing or mistyped field, no package for any of the keys, a version that is not a
// semantic version.
[[nodiscard]] std::expected<UpdateManifest, std::string> parse_update_manifest(
    std::string_view body, const std::vector<std::string>& platform_keys);

// The endpoint with every "{{name}}" (also written percent-encoded, "%7B%7Bname%7D%7D") of
// `values` replaced.
std::string fill_endpoint(std::string_view endpoint, const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace fw
