// The opener facility with real pages: which link clicks it takes from the page, what its
// commands open and refuse, and that the access check stands in front of both.
#include "framework/opener_facility.h"

#include "fakes/fake_platform.h"
#include "fakes/recorder_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "gui_support.h"

namespace fs = std::filesystem;

namespace {

using fwtest::call_js;
using fwtest::pump_until;
using nlohmann::json;

const std::vector<std::string> kScope = {"mailto:*", "tel:*", "http://*", "https://*"};

const char* kOpenerPage = R"HTML(<!doctype html><html><body>
<a id="blank" href="https://example.test/blank?b=c&d=%20e#f" target="_blank">blank</a>
<a id="upper" href="https://example.test/upper" target="_BLANK">upper</a>
<a id="mail" href="mailto:someone@example.test?subject=hi" target="_blank">mail</a>
<a id="plain" href="https://example.test/plain">plain</a>
<a id="kept" href="https://example.test/kept" target="_blank">kept</a>
<a id="file" href="file:///etc/passwd" target="_blank">file</a>
<a id="script" href="javascript:void(0)" target="_blank">script</a>
<a id="nested" href="https://example.test/nested" target="_blank"><span id="inner">inner</span></a>
<script>
document.getElementById('kept').addEventListener('click', (e) => e.preventDefault());
</script>
</body></html>)HTML";

// Installs the recorder program as the desktop's handler of https and mailto addresses and of
// folders, in this test's own XDG folders; each launch appends its arguments as a line.
class OpenerPages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        record_ = fakes::install_recorder_handler(
            {"x-scheme-handler/https", "x-scheme-handler/mailto", "inode/directory"});
    }

    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        fs::remove(record_);
        pages = std::make_shared<fwtest::Pages>();
        (*pages)["/index.html"] = kOpenerPage;
    }
    void TearDown() override {
        window.reset();
        app.reset();
    }

    void build(fw::AccessCheck check = {}) {
        fw::Builder b;
        b.scheme("fwtest").page_api("fwtest").data_dir(fwtest::unique_dir("opener"))
            .asset_resolver(fwtest::resolver_for(pages))
            .facility(std::make_unique<fw::OpenerFacility>(kScope));
        if (check) b.access_check(std::move(check));
        auto built = b.build();
        ASSERT_TRUE(built) << built.error();
        app = std::move(*built);
        fw::WindowOptions o;
        o.label = "main";
        o.url = "index.html";
        auto w = app->create_window(o);
        ASSERT_TRUE(w) << w.error();
        window = *w;
        ASSERT_TRUE(fwtest::wait_loaded(*window, "fwtest://localhost/index.html"));
    }

    // Dispatches a click on the element; true when the click was taken from the page. A
    // listener of the test's own, after the facility's, then keeps the page where it is.
    bool click(const std::string& id, const std::string& init) {
        auto r = call_js(*window, "let taken = null;"
                                  "window.addEventListener('click', (e) => { taken = e.defaultPrevented;"
                                  " e.preventDefault(); }, {once: true});"
                                  "document.getElementById(" + json(id).dump() + ").dispatchEvent("
                                  "new MouseEvent('click', Object.assign({bubbles: true, cancelable: true,"
                                  " composed: true}, " + init + ")));"
                                  "return taken;");
        EXPECT_TRUE(r) << id << ": " << r.error();
        return r && *r == json(true);
    }

    json invoke(const json& args, const std::string& cmd = "plugin:opener|open_url") {
        auto r = call_js(*window, "try { return {ok: await window.fwtest.invoke(" + json(cmd).dump() + ", " +
                                      args.dump() + ")}; } catch (e) { return {error: String(e)}; }");
        EXPECT_TRUE(r) << r.error();
        return r ? *r : json();
    }

    // The handler runs as a process of its own; the loop runs meanwhile, since the page's
    // call is answered there.
    static std::vector<json> recorded(size_t n) {
        std::vector<json> lines;
        pump_until([&] {
            lines.clear();
            std::ifstream in(record_);
            for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
            return lines.size() >= n;
        });
        return lines;
    }

    std::shared_ptr<fwtest::Pages> pages;
    std::unique_ptr<fw::App> app;
    std::shared_ptr<fw::Window> window;
    static inline fs::path record_;
};

TEST_F(OpenerPages, TakesNewWindowClicksOnWebAndMailLinks) {
    ASSERT_NO_FATAL_FAILURE(build());
    struct Case {
        std::string id, init;
        bool taken;
        std::string opened;  // empty: nothing may open
    };
    const Case cases[] = {
        {"blank", "{}", true, "https://example.test/blank?b=c&d=%20e#f"},
        {"plain", "{}", false, ""},
        {"plain", "{ctrlKey: true}", true, "https://example.test/plain"},
        {"plain", "{shiftKey: true}", true, "https://example.test/plain"},
        {"upper", "{}", true, "https://example.test/upper"},
        {"inner", "{}", true, "https://example.test/nested"},
        // The page handled it first.
        {"kept", "{}", true, ""},
        // Meta and Alt keep their meaning for the page and the engine.
        {"blank", "{metaKey: true}", false, ""},
        {"blank", "{altKey: true}", false, ""},
        {"blank", "{ctrlKey: true, altKey: true}", false, ""},
        {"blank", "{button: 1}", false, ""},
        // Only web, mail and phone addresses are handed on.
        {"file", "{}", false, ""},
        {"script", "{}", false, ""},
        {"mail", "{}", true, "mailto:someone@example.test?subject=hi"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(click(c.id, c.init), c.taken) << c.id << " " << c.init;
        if (c.opened.empty()) continue;
        auto lines = recorded(++n);
        ASSERT_EQ(lines.size(), n) << c.id << " " << c.init;
        EXPECT_EQ(lines.back(), json::array({c.opened})) << c.id << " " << c.init;
    }
    // A click that should have opened nothing would have left a line by the last one's.
    EXPECT_EQ(recorded(n).size(), n);
}

// A page of another origin could not call the opener, so a click taken from it would be lost:
// the engine keeps it and hands it to the window's navigation policy.
TEST_F(OpenerPages, LeavesTheClicksOfOtherOriginsToTheEngine) {
    ASSERT_NO_FATAL_FAILURE(build());
    fakes::FakePlatform web;
    ASSERT_TRUE(web.start());
    web.set_page("/dashboard/links", kOpenerPage);
    window->webview().navigate(web.url() + "/dashboard/links");
    ASSERT_TRUE(fwtest::wait_loaded(*window, web.url() + "/dashboard/links"));
    EXPECT_FALSE(click("blank", "{}"));
    EXPECT_FALSE(click("plain", "{ctrlKey: true}"));
    EXPECT_FALSE(click("mail", "{}"));
    EXPECT_TRUE(recorded(0).empty());
}

TEST_F(OpenerPages, OpenUrlChecksTheScopeAndItsArgument) {
    ASSERT_NO_FATAL_FAILURE(build());
    struct Case {
        json args;
        std::string error;   // empty: opens
        std::string opened;
    };
    const Case cases[] = {
        {{{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd", ""},
        {{{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)", ""},
        {{{"url", "smb://host/share"}}, "Not allowed to open url smb://host/share", ""},
        {{{"url", "no address at all"}}, "not a valid address:", ""},
        {json::object(), "invalid args `url` for command `open_url`: command open_url missing required key url", ""},
        {{{"url", 7}}, "invalid args `url` for command `open_url`: invalid type: number, expected a string", ""},
        {{{"url", "HTTPS://example.test/x"}}, "", "https://example.test/x"},
        {{{"url", "mailto:a@example.test"}}, "", "mailto:a@example.test"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        json r = invoke(c.args);
        if (c.error.empty()) {
            EXPECT_EQ(r, json({{"ok", nullptr}})) << c.args;
            auto lines = recorded(++n);
            ASSERT_EQ(lines.size(), n) << c.args;
            EXPECT_EQ(lines.back(), json::array({c.opened})) << c.args;
        } else {
            ASSERT_TRUE(r.contains("error")) << c.args << " gave " << r;
            EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.error)) << r["error"];
        }
    }
    EXPECT_EQ(recorded(n).size(), n);
}

TEST_F(OpenerPages, RevealOpensTheFolderWithoutFileManager) {
    ASSERT_NO_FATAL_FAILURE(build());
    const fs::path item = fs::path(std::getenv("WL_TEST_ROOT")) / "reveal me" / "it$1.txt";
    fs::create_directories(item.parent_path());
    std::ofstream(item) << "x";
    const std::string cmd = "plugin:opener|reveal_item_in_dir";
    EXPECT_EQ(invoke({{"path", "reveal me/it$1.txt"}}, cmd), json({{"error", "the path is not absolute: reveal me/it$1.txt"}}));
    EXPECT_EQ(invoke({{"path", "/nonexistent/wl-gone.txt"}}, cmd),
              json({{"error", "No such file or directory (os error 2)"}}));
    EXPECT_EQ(invoke({{"path", item.string()}}, cmd), json({{"ok", nullptr}}));
    auto lines = recorded(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.back(), json::array({item.parent_path().string()}));
}

TEST_F(OpenerPages, RefusedCommandOpensNothing) {
    std::vector<std::string> asked;
    ASSERT_NO_FATAL_FAILURE(build([&](std::string_view key, const fw::Caller&) {
        asked.emplace_back(key);
        return key != "plugin:opener|open_url";
    }));
    EXPECT_TRUE(click("blank", "{}"));
    // The click's own call comes to the check; once refused, nothing can open any more.
    ASSERT_TRUE(pump_until([&] { return std::ranges::count(asked, "plugin:opener|open_url") == 1; }));
    EXPECT_EQ(invoke({{"url", "https://example.test/direct"}}),
              json({{"error", "Command plugin:opener|open_url not allowed by ACL"}}));
    EXPECT_TRUE(recorded(0).empty());
    window.reset();
    app.reset();  // before the check's list goes
}

TEST(OpenerScopeCheck, AddressesAreCheckedAsTheyWillBeOpened) {
    fw::OpenerFacility f(kScope);
    struct Case {
        std::string url;
        std::string checked;  // empty: refused
    };
    const Case cases[] = {
        {"https://example.test/a?b=c&d=%20e#f", "https://example.test/a?b=c&d=%20e#f"},
        {"HTTP://Example.test/", "http://Example.test/"},
        {"tel:+4912345", "tel:+4912345"},
        {"mailto:a@b.test", "mailto:a@b.test"},
        {"file:///etc/passwd", ""},
        {"JavaScript:alert(1)", ""},
        {"/relative/path", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto r = f.checked_url(c.url);
        if (c.checked.empty()) {
            EXPECT_FALSE(r) << c.url << " gave " << *r;
        } else {
            ASSERT_TRUE(r) << c.url << ": " << r.error();
            EXPECT_EQ(*r, c.checked) << c.url;
        }
    }
}

}  // namespace
