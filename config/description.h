#pragma once
// The fixed description of the client: who it is, its version, its deployment addresses and
// the settings of the framework's update client. Every value is a constant of the program;
// nothing here is read from a file or the environment.
#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string_view>

namespace wl::config {

inline constexpr std::string_view kIdentifier = "com.weftlane.desktop";
inline constexpr std::string_view kProductName = "Weftlane";
// The one version text: package information, start scripts, shortcut refresh and the build.
// It belongs to the release object (config/release) that each program links, so that a
// program of another version links the same libraries with another one.
extern const std::string_view kVersion;
inline constexpr std::string_view kPackageName = "weftlane-desktop";
inline constexpr std::string_view kAuthors = "Weftlane";
inline constexpr std::string_view kDescription = "Weftlane for the desktop";
inline constexpr std::string_view kFrontendDist = "../dist";
inline constexpr std::array<std::string_view, 5> kBundleIcons{
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

// Deployment values: the platform's registrable domain, its app host (a subdomain of it) and
// the built-in platform address on that host.
inline constexpr std::string_view kPlatformDomain = "weftlane.com";
inline constexpr std::string_view kAppHost = "app.weftlane.com";
inline constexpr std::string_view kBuiltInPlatformUrl = "https://app.weftlane.com";
// The platform's default dashboard, which the start page opens when it is given nothing.
inline constexpr std::string_view kDefaultDashboardUrl = "https://app.weftlane.com/dashboard";

// Where the client's own pages are served: the framework's local scheme and its origin.
inline constexpr std::string_view kLocalScheme = "weftlane";
inline constexpr std::string_view kLocalHost = "localhost";
inline constexpr std::string_view kLocalOrigin = "weftlane://localhost";

// Account sign-in hosts of the identity providers that platform sign-in pages lead to.
inline constexpr std::string_view kGoogleSigninHost = "accounts.google.com";
inline constexpr std::string_view kMicrosoftPersonalSigninHost = "login.live.com";
inline constexpr std::string_view kMicrosoftWorkSigninHost = "login.microsoftonline.com";

// Update client: the manifest address keeps "{{target}}" for the update client to fill in at
// each request; the key is the base64 text of a minisign public-key file.
inline constexpr std::string_view kUpdateEndpoint = "https://updates.weftlane.com/{{target}}/update.json";
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTFDQTk2QTVGMkE0REZGNgpSV1QyMzZUeXBaYktrZXFz"
    "cDdaOE5sOHlIclZJVXVLOFNYQ0N4V3YxYkhhMkRoemVxdFluMlVLdwo=";
inline constexpr std::string_view kUpdateInstallMode = "passive";

struct SemVer {
    int major = 0;
    int minor = 0;
    int patch = 0;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "1.2.3" only (no pre-release or build part); nothing for any other text.
constexpr std::optional<SemVer> parse_semver(std::string_view s) {
    int parts[3] = {0, 0, 0};
    int n = 0;
    bool digit = false;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            if (digit && parts[n] == 0) return std::nullopt;  // no leading zeros
            if (parts[n] > 100'000'000) return std::nullopt;
            parts[n] = parts[n] * 10 + (c - '0');
            digit = true;
        } else if (c == '.' && digit && n < 2) {
            ++n;
            digit = false;
        } else {
            return std::nullopt;
        }
    }
    if (n != 2 || !digit) return std::nullopt;
    return SemVer{parts[0], parts[1], parts[2]};
}

extern const SemVer kPackageVersion;

// The framework's plugin settings: the one entry "updater", keys in their fixed order.
nlohmann::ordered_json plugin_settings();

}  // namespace wl::config
