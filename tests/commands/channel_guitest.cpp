// Page commands through the real channel of an in-process application: a local page and a
// page of the platform's origin, the access table in front, the store in a temporary sync
// folder behind.
#include "app/platform_url.h"
#include "commands/context.h"
#include "commands/dispatch.h"
#include "commands/local_files.h"
#include "config/access.h"
#include "fakes/fake_platform.h"
#include "framework/gui_support.h"
#include "localfiles/local_fixture.h"
#include "localstore/store_fixture.h"
#include "sync/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using fwtest::call_js;
using nlohmann::json;

const char* kLocalPage = "<!doctype html><html><body>launcher</body></html>";

using wl::test::RecordingOpener;

class PageCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        ASSERT_TRUE(platform.start());
        setenv("WEFTLANE_URL", platform.url().c_str(), 1);

        // The store's folder comes from sync.json, as in the client.
        wl::sync::SyncPaths paths{tmp.path() / "sync.json", tmp.path()};
        wl::sync::Config c;
        c.folder = (tmp.path() / "Synced").string();
        wl::sync::save_sync_config(paths, c);
        auto config = std::make_shared<wl::sync::ConfigState>(paths);
        access = std::make_unique<wl::config::AccessTable>(wl::platform_url().serialize());

        fw::Builder b;
        b.scheme("weftlane").page_api("weftlane").data_dir(fwtest::unique_dir("commands"))
            .access_check(access->check_function())
            .asset_resolver([](std::string_view) -> std::optional<fw::Asset> {
                std::string_view page = kLocalPage;
                return fw::Asset{fw::Bytes(page.begin(), page.end()), "text/html"};
            });
        auto built = b.build();
        ASSERT_TRUE(built) << built.error();
        app = std::move(*built);

        app->manage<wl::localfiles::Local>(wl::localfiles::RootSource([config] { return wl::sync::sync_root(*config); }));
        ctx = std::make_unique<wl::commands::CommandContext>(app->states());
        wl::commands::register_stand_in_states(app->states());
        wl::commands::wire_local_files(ctx->bodies, opener);
        ctx->hooks.list_windows = [this] {
            std::vector<wl::commands::WindowInfo> out;
            for (const auto& l : app->window_labels()) out.push_back({l, true});
            return out;
        };
        ctx->hooks.read_settings = [] { return std::optional<wl::commands::LauncherSettings>(wl::commands::LauncherSettings{}); };
        app->set_dispatcher(wl::make_dispatcher(*ctx));
    }
    void TearDown() override {
        app.reset();
        ctx.reset();
        unsetenv("WEFTLANE_URL");
    }

    std::shared_ptr<fw::Window> open(const std::string& label, const std::string& url) {
        auto w = fwtest::open_loaded(*app, label, url, 400, 300);
        EXPECT_TRUE(w) << (w ? "" : w.error());
        return w ? *w : nullptr;
    }

    // Awaits the call in the page: {"ok": value} or {"err": text}. A JSON object comes with
    // its keys in the order the page received them; bytes come back as their text.
    json invoke(fw::Window& w, const std::string& call) {
        auto r = call_js(w, "try { const v = await " + call + R"(;
            if (v instanceof ArrayBuffer) return {ok: {bytes: new TextDecoder().decode(v)}};
            if (v && typeof v === 'object' && !Array.isArray(v)) return {ok: v, keys: Object.keys(v)};
            return {ok: v};
          } catch (e) { return {err: String(e)}; })");
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : json();
    }

    static std::string put_call(const std::string& id, const std::string& content) {
        json meta = {{"id", id}, {"name", id + ".txt"}, {"workspace", "Acme"}, {"flow", "Sales"},
                     {"version", "v1"}, {"sha", ""}};
        return "weftlane.invoke('lf_put', new TextEncoder().encode(" + json(content).dump() +
               "), {headers: {'X-WL-Meta': encodeURIComponent(" + json(meta.dump()).dump() + ")}})";
    }

    wl::test::TempDir tmp;
    fakes::FakePlatform platform;
    std::unique_ptr<wl::config::AccessTable> access;
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    std::unique_ptr<fw::App> app;  // destroyed before the context its dispatcher refers to
    std::unique_ptr<wl::commands::CommandContext> ctx;
};

TEST_F(PageCommands, LocalPageGetsJsonBytesAndErrorTexts) {
    auto w = open("launcher", "index.html");
    ASSERT_TRUE(w);

    // JSON, keys in the order the body wrote them.
    json state = invoke(*w, "weftlane.invoke('launcher_state')");
    EXPECT_EQ(state["keys"], json({"apps", "autostart", "selected", "separate", "startup", "update", "version"}));
    ASSERT_EQ(state["ok"]["apps"].size(), 4u);
    EXPECT_EQ(state["ok"]["apps"][0], json({{"blurb", "Your workspace, flows and business tools"},
                                            {"key", "main"}, {"name", "Weftlane"}, {"running", false}}));

    // A file put into the sync folder comes back byte for byte as a raw reply.
    json put = invoke(*w, put_call("f1", "hello \xC3\xA9 world"));
    ASSERT_TRUE(put["ok"].is_string()) << put.dump();
    const std::filesystem::path stored = put["ok"].get<std::string>();
    EXPECT_TRUE(stored.string().starts_with((tmp.path() / "Synced").string())) << stored;
    EXPECT_TRUE(std::filesystem::exists(stored));
    EXPECT_EQ(invoke(*w, "weftlane.invoke('lf_read', {id: 'f1'})"), json({{"ok", {{"bytes", "hello \xC3\xA9 world"}}}}));

    // A store reply keeps the order its body wrote the fields in.
    json status = invoke(*w, "weftlane.invoke('lf_status', {ids: ['f1']}).then((rows) => rows.map(Object.keys))");
    EXPECT_EQ(status, json({{"ok", {{"id", "local", "keep", "changed", "version"}}}}));

    // lf_open reaches the opener it was wired with.
    EXPECT_TRUE(invoke(*w, "weftlane.invoke('lf_open', {id: 'f1', reveal: true})").contains("ok"));
    EXPECT_EQ(opener->calls, std::vector<std::string>{"reveal " + stored.filename().string()});

    // Error texts reach the page word for word: the body's, the reader's, a missing slot's.
    const std::pair<const char*, const char*> errors[] = {
        {"weftlane.invoke('lf_read', {id: 'nope'})", "unknown"},
        {"weftlane.invoke('lf_read', {})", "invalid args `id` for command `lf_read`: command lf_read missing required key id"},
        {"weftlane.invoke('open_browser', {url: 'http://example.com'})", "https only"},
        {"weftlane.invoke('share_take', {})", "not available"},
    };
    for (auto [call, text] : errors) EXPECT_EQ(invoke(*w, call), json({{"err", text}})) << call;
}

TEST_F(PageCommands, PlatformPageCallsItsCommandsAndIsRefusedLocalOnes) {
    auto w = open("main", platform.url() + "/dashboard");
    ASSERT_TRUE(w);
    json put = invoke(*w, put_call("p1", "from the platform"));
    ASSERT_TRUE(put["ok"].is_string()) << put.dump();
    EXPECT_EQ(invoke(*w, "weftlane.invoke('lf_read', {id: 'p1'})"), json({{"ok", {{"bytes", "from the platform"}}}}));

    for (const char* cmd : {"launcher_state", "set_startup", "sync_window"})
        EXPECT_EQ(invoke(*w, std::string("weftlane.invoke('") + cmd + "')"),
                  json({{"err", std::string("Command ") + cmd + " not allowed by ACL"}}))
            << cmd;
}

}  // namespace
