// The texts that speak of the desktop: none names another system's desktop, and the local
// pages find every text they ask for in the script the local origin serves them.
#include "config/assets.h"
#include "config/desktop_texts.h"
#include "config/embedded.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <set>
#include <string>

using wl::config::DesktopText;
using wl::config::kDesktopTexts;

namespace {

// What a user of this desktop has no use for: another system's name for itself, for the
// computer, for its file manager and for its applications menu.
const std::regex kOtherDesktop(R"(\bWindows\b|\bPCs?\b|\bExplorer\b|\bStart [Mm]enu\b)");

std::string served(std::string_view key) { return std::string(wl::config::resolve_asset(key).bytes); }

}  // namespace

TEST(DesktopTexts, NoTextNamesAnotherSystemsDesktop) {
    struct Case {
        std::string where, text;
    };
    std::vector<Case> cases;
    for (const auto& t : kDesktopTexts) cases.push_back({"table: " + std::string(t.key), std::string(t.text)});
    // Whole pages, markup and scripts alike: every text they show is written in them or comes
    // from the script.
    for (const auto& f : wl::config::embedded_files())
        if (f.key.ends_with(".html")) cases.push_back({"page: " + std::string(f.key), std::string(f.data)});
    cases.push_back({"script", served(wl::config::kDesktopTextsScriptKey)});
    ASSERT_GE(cases.size(), 4u);
    for (const auto& c : cases) {
        std::smatch m;
        EXPECT_FALSE(std::regex_search(c.text, m, kOtherDesktop)) << c.where << " says \"" << m.str() << "\"";
    }
}

TEST(DesktopTexts, PagesFindEveryTextTheyAskForInTheirScript) {
    auto script = wl::config::resolve_asset(wl::config::kDesktopTextsScriptKey);
    EXPECT_EQ(script.key, wl::config::kDesktopTextsScriptKey);
    EXPECT_EQ(script.content_type, "text/javascript");
    const std::string text(script.bytes);
    const std::string head = "window.desktopTexts = ";
    ASSERT_TRUE(text.starts_with(head) && text.ends_with(";\n")) << text;
    auto given = nlohmann::json::parse(text.substr(head.size(), text.size() - head.size() - 2), nullptr, false);
    ASSERT_TRUE(given.is_object()) << text;
    nlohmann::json want = nlohmann::json::object();
    for (const auto& t : kDesktopTexts)
        if (t.reader == DesktopText::Reader::page) want[std::string(t.key)] = std::string(t.text);
    EXPECT_EQ(given, want);

    // Each page loads the script and asks only for keys it holds: a missing one would show
    // as an empty heading or "undefined".
    const std::regex asked(R"re(data-text="([^"]+)"|TEXTS\["([^"]+)"\])re");
    std::set<std::string> used;
    for (std::string_view page : {"/launcher.html", "/sync.html"}) {
        const std::string html = served(page);
        EXPECT_NE(html.find(R"(<script src="desktop-texts.js"></script>)"), std::string::npos) << page;
        for (std::sregex_iterator it(html.begin(), html.end(), asked), end; it != end; ++it) {
            const std::string key = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
            EXPECT_TRUE(given.contains(key)) << page << " asks for " << key;
            used.insert(key);
        }
    }
    // And every text for pages is shown by one.
    for (const auto& [key, value] : want.items()) EXPECT_TRUE(used.contains(key)) << key << " is shown nowhere";
}
