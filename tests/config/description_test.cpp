/*
 * Pins the constants and the version parser of the description header to exact values, so a change
 * to one of them fails here until the expected value changes too. The updater check inserts
 * kUpdatePublicKey itself and so proves only where the key goes; the key's own form is proved by
 * decoding it by hand. The tests share no state.
 */
#include "config/description.h"

#include <gtest/gtest.h>

#include <string>

using namespace wl::config;

TEST(Description, UpdaterSettingsInTheirFixedForm) {
    EXPECT_EQ(plugin_settings().dump(),
              R"({"updater":{"endpoints":["https://updates.weftlane.com/{{target}}/update.json"],"pubkey":")" +
                  std::string(kUpdatePublicKey) + R"(","windows":{"installMode":"passive"}}})");
}

TEST(Description, PublicKeyIsAMinisignKeyFile) {
    // base64 of "untrusted comment: ...\n" + "RW" key line of 42 bytes + "\n": 152 characters.
    ASSERT_EQ(kUpdatePublicKey.size(), 152u);
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string decoded;
    unsigned bits = 0, value = 0;
    for (char c : kUpdatePublicKey) {
        // Padding carries no data, and '=' is not in the alphabet, so the lookup below would fail
        // on it.
        if (c == '=') break;
        auto pos = alphabet.find(c);
        ASSERT_NE(pos, std::string_view::npos) << c;
        value = (value << 6) | static_cast<unsigned>(pos);
        bits += 6;
        // Four characters give three bytes: the pending count goes 6, then 12 leaving 4, 10
        // leaving 2, 8 leaving 0. Bits already used stay higher up in value, where the mask cuts
        // them off.
        if (bits >= 8) {
            bits -= 8;
            decoded.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    EXPECT_TRUE(decoded.starts_with("untrusted comment: minisign public key ")) << decoded;
    auto nl = decoded.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string key_line = decoded.substr(nl + 1);
    EXPECT_EQ(key_line.size(), 57u);  // 56 base64 characters of 42 bytes, and the line break
    EXPECT_TRUE(key_line.starts_with("RW")) << key_line;
}

TEST(Description, VersionParsesAsSemanticVersion) {
    EXPECT_EQ(kVersion, "0.10.7");
    EXPECT_EQ(kPackageVersion, (SemVer{0, 10, 7}));
    struct Case {
        std::string_view in;
        std::optional<SemVer> out;
    };
    // A lone zero is a number, a leading zero is not: "0.0.0" parses and "01.2.3" does not.
    const Case cases[] = {
        {"1.2.3", SemVer{1, 2, 3}}, {"0.0.0", SemVer{0, 0, 0}}, {"10.20.30", SemVer{10, 20, 30}},
        {"1.2", std::nullopt},      {"1.2.3.4", std::nullopt},  {"01.2.3", std::nullopt},
        {"1.2.3-rc1", std::nullopt}, {"1..3", std::nullopt},    {"", std::nullopt},
        {"v1.2.3", std::nullopt},   {"1.2.", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_semver(c.in), c.out) << c.in;
}

TEST(Description, DeploymentHostsAreConsistent) {
    // The app host lies in the platform domain, and the built-in address is on it.
    EXPECT_TRUE(kAppHost.ends_with(std::string(".") + std::string(kPlatformDomain)));
    EXPECT_EQ(kBuiltInPlatformUrl, "https://" + std::string(kAppHost));
    EXPECT_EQ(kDefaultDashboardUrl, std::string(kBuiltInPlatformUrl) + "/dashboard");
    EXPECT_EQ(kLocalOrigin, std::string(kLocalScheme) + "://" + std::string(kLocalHost));
}
