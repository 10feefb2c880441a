// The browser hand-overs: which links and tokens are Weftlane's, the program taken out of the
// browser's registered command line, and the page command against a registered browser that
// records its arguments.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/signin.h"
#include "app/verbs.h"
#include "config/url.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wl::config::parse_url;

namespace {

// Parsed once and shared by the tests. The path and query are there on purpose: a prefix or
// sign-in address built from this must drop both "/some/path" and "?x=1".
const wl::config::Url& platform() {
    static const auto u = *parse_url("https://app.weftlane.com/some/path?x=1");
    return u;
}
// Written out by hand rather than taken from handover_prefix, so the first test has an independent
// value to compare with and the link cases don't depend on it.
const std::string kPrefix = "https://app.weftlane.com/api/browser/handover?c=";

TEST(Signin, HandoverPrefixFollowsThePlatformsSchemeHostAndPortOnly) {
    EXPECT_EQ(wl::handover_prefix(platform()), kPrefix);
    // A port in the platform's address has to survive, and the scheme stays plain http.
    EXPECT_EQ(wl::handover_prefix(*parse_url("http://localhost:8123/dashboard")),
              "http://localhost:8123/api/browser/handover?c=");
}

TEST(Signin, OnlyThePrefixWithAnAllowedCodeIsWeftlanesLink) {
    struct Case {
        std::string url;
        bool ours;
    };
    // The code may hold 1 to 24,000 letters, digits, "-" or "_". An escape is refused as it
    // stands: "a%41" would decode to "aA", but "%" is not an allowed character. The prefix is
    // compared as exact text, so even an upper-case scheme and host, which name the same server,
    // do not match.
    const Case cases[] = {
        {kPrefix + "abc-DEF_09", true},
        {kPrefix + std::string(24'000, 'a'), true},
        {kPrefix + std::string(24'001, 'a'), false},
        {kPrefix, false},
        {kPrefix + "a%41", false},
        {kPrefix + "a.b", false},
        {kPrefix + "a=b", false},
        {kPrefix + "a b", false},
        {"https://evil.example/api/browser/handover?c=abc", false},
        {"http://app.weftlane.com/api/browser/handover?c=abc", false},
        {"https://app.weftlane.com:444/api/browser/handover?c=abc", false},
        {"HTTPS://APP.WEFTLANE.COM/api/browser/handover?c=abc", false},
        {"https://app.weftlane.com/API/browser/handover?c=abc", false},
    };
    // Two of the links run past 24,000 characters; the cut keeps a failure message readable.
    for (const auto& c : cases) EXPECT_EQ(wl::is_handover_link(c.url, kPrefix), c.ours) << c.url.substr(0, 80);
}

TEST(Signin, TokensAndTheSigninAddress) {
    struct Case {
        std::string token;
        bool ok;
    };
    // Both ends of the length range are covered, 20 and 64 accepted, 19 and 65 refused. The "&"
    // and "/../" tokens are long enough, so only their characters can rule them out.
    const Case cases[] = {
        {std::string(19, 'a'), false}, {std::string(20, 'a'), true},         {std::string(64, 'Z'), true},
        {std::string(65, 'a'), false}, {"aaaaaaaaaa.aaaaaaaaaa", false},     {"aaaaaaaaaa-aaaaaaaa_9", true},
        {"", false},                   {"aaaaaaaaaa&x=aaaaaaaaaa", false},   {"aaaaaaaaaa/../aaaaaaaaa", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wl::is_signin_token(c.token), c.ok) << c.token;
        auto address = wl::signin_address(platform(), c.token);
        // signin_address has to refuse a bad token by itself, without the caller asking
        // is_signin_token first. This is an ASSERT because the address is dereferenced below.
        ASSERT_EQ(address.has_value(), c.ok) << c.token;
        if (c.ok) {
            EXPECT_EQ(address->serialize(), "https://app.weftlane.com/browser-signin?t=" + c.token);
        }
    }
}

TEST(Signin, TheProgramOfARegisteredCommandLine) {
    struct Case {
        std::string command, program;
    };
    // A quoted program runs to the next quote, or to the end if there is none; an unquoted one
    // stops at the first blank, so "/opt/Weft Lane/browser %1" yields "/opt/Weft". Surrounding
    // white space is dropped first, including the wide U+3000 and the no-break U+00A0.
    const Case cases[] = {
        {"\"/opt/Weft Lane/browser\" --single-argument %1", "/opt/Weft Lane/browser"},
        {"  \t\"/opt/b\"", "/opt/b"},
        {"\"/opt/no end quote", "/opt/no end quote"},
        {"/opt/Weft Lane/browser %1", "/opt/Weft"},
        {"/usr/bin/browser", "/usr/bin/browser"},
        {"\u3000/usr/bin/browser\u00a0\n", "/usr/bin/browser"},
        {"", ""},
        {"\"\"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(wl::browser_program(c.command), c.program) << c.command;
}

class SigninCommand : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::path(std::getenv("HOME")) / "browser";
        fs::create_directories(dir);
        record = dir / "argv.txt";
        // A stand-in browser that writes its arguments, one a line; the record appears whole,
        // so a reader never takes the moment between its creation and its lines.
        program = dir / "weft browser";
        // The quoted "$@" keeps an argument with blanks on one line. The stream is a temporary
        // that closes at the end of this statement; a script still open for writing could not be
        // executed.
        std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << record.native()
                               << ".part\" && mv \"" << record.native() << ".part\" \"" << record.native() << "\"\n";
        fs::permissions(program, fs::perms::owner_all);
    }
    void register_command(const std::string& command) {
        wl::test_support::install_browser_entry(command);
    }
    // The browser runs as its own process, so its record may come after browser_signin returns.
    // Waits about 5 seconds (500 rounds of 10 ms), then returns an empty text, which fails the
    // caller's comparison instead of hanging.
    std::string recorded() {
        std::string text;
        for (int i = 0; i < 500 && (text = wl::test_support::whole_lines(record)).empty(); ++i)
            std::this_thread::sleep_for(10ms);
        return text;
    }
    fs::path dir, record, program;
};

TEST_F(SigninCommand, RefusesOtherLinksAndMissingOrUnusableBrowsers) {
    const std::string link = kPrefix + "code";
    // No browser is registered yet, so this error also shows that the link is checked before the
    // browser is looked up.
    auto other = wl::browser_signin("https://evil.example/api/browser/handover?c=code", platform());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "not Weftlane's link");
    // Runs before the browser's entry is installed; a value in the client's own registry file
    // is not a browser the desktop knows.
    ASSERT_TRUE(wl::write_hkcu_string(wl::kBrowserCommandKey, "", "\"" + program.native() + "\""));
    auto none = wl::browser_signin(link, platform());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "the Weftlane browser is not installed");

    const fs::path plain = dir / "not-executable";
    std::ofstream(plain) << "x";
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    // Each command fails for a different reason. The unquoted one is cut to ".../weft", which does
    // not exist; the folder has execute permission, so that bit alone is not enough.
    const std::string cases[] = {
        "",
        program.native() + " %1",  // cut at the blank
        "\"" + dir.native() + "\"",  // a folder
        "\"" + plain.native() + "\"",
        "\"" + (dir / "removed").native() + "\"",
    };
    for (const auto& command : cases) {
        ASSERT_NO_FATAL_FAILURE(register_command(command));
        auto r = wl::browser_signin(link, platform());
        ASSERT_FALSE(r) << command;
        EXPECT_EQ(r.error(), "the Weftlane browser is not installed") << command;
    }
    // None of the refusals above may have started the script, which would have left its record.
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(SigninCommand, StartsTheRegisteredBrowserWithTheLinkAsItsOneArgument) {
    const std::string link = kPrefix + "c0de-_X";
    ASSERT_NO_FATAL_FAILURE(register_command("\"" + program.native() + "\" --switch %u"));
    ASSERT_TRUE(wl::browser_signin(link, platform()));
    // The script writes one line per argument, so this exact text proves that "--switch" and "%u"
    // from the registered command were not passed on.
    EXPECT_EQ(recorded(), link + "\n");
}

}  // namespace
