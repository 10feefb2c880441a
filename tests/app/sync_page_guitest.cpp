// The sync page of the set-up client in both its views, fed by the sync status as the engine
// publishes it: the state block, the problems and the recent files of the panel; the keep
// tree, the limit list and the folder and on-demand messages of the settings. Names and error
// texts that hold markup must show as text. The sync thread is held back (its delays are an
// hour), so the status the test publishes is the one the page reads.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "in_process_client.h"

#include "app/slots.h"
#include "commands/context.h"
#include "framework/gui_support.h"
#include "sync/sync.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <deque>
#include <mutex>

using namespace std::chrono_literals;
using nlohmann::json;
using wl::localstore::Keep;
using wl::sync::SyncPlace;
using wl::sync::SyncStatus;

namespace {

constexpr std::uint64_t kGiB = 1073741824;
constexpr const char* kMarkupName = "Plans <img src=x onerror=\"window.hit=1\">";

// Answers of a command body the test stands in for, one per call, in order.
struct Answers {
    std::mutex m;
    std::deque<fw::Reply> queue;
    void push(fw::Reply r) {
        std::lock_guard l(m);
        queue.push_back(std::move(r));
    }
    fw::Reply next() {
        std::lock_guard l(m);
        if (queue.empty()) return fw::Reply::of_error("no answer");
        auto r = std::move(queue.front());
        queue.pop_front();
        return r;
    }
};

class SyncPage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(client_.start());
        sync_ = client_.app->state<wl::sync::Sync>();
        ASSERT_TRUE(sync_);
        // Moving the folder and switching files on demand answer what the test puts in, so
        // that the page's sentence for every answer can be looked at.
        auto* ctx = wl::slots::command_context();
        ASSERT_TRUE(ctx);
        ctx->bodies.sync_change_folder = [](wl::commands::AppHandle) { return folder_answers_.next(); };
        ctx->bodies.sync_set_on_demand = [](wl::commands::AppHandle, bool) { return on_demand_answers_.next(); };
    }
    static void TearDownTestSuite() {
        sync_.reset();
        client_.stop();
    }
    void TearDown() override {
        if (page) page->close();
        fwtest::pump_idle();
    }

    void open(const std::string& view, int width, int height) {
        auto p = fwtest::open_loaded(*client_.app, "sync" + view, "sync.html?view=" + view, width, height);
        ASSERT_TRUE(p) << p.error();
        page = *p;
        // Loaded once the first sync_info has come back and been drawn.
        ASSERT_TRUE(until("return document.getElementById('state').textContent.trim() !== '';"));
    }
    std::expected<json, std::string> js(const std::string& body) { return fwtest::call_js(*page, body); }
    // Until the page's expression gives true.
    bool until(const std::string& body) {
        return fwtest::pump_until([&] {
            auto r = js(body);
            return r && *r == true;
        });
    }
    // Until the page's expression gives `want`; the last value otherwise, for the message.
    ::testing::AssertionResult gives(const std::string& body, const json& want) {
        json last;
        const bool ok = fwtest::pump_until([&] {
            auto r = js(body);
            if (r) last = *r;
            return r && *r == want;
        });
        if (ok) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "page gives " << last.dump() << ", not " << want.dump();
    }
    static void publish(const std::function<void(SyncStatus&)>& change) { wl::sync::publish_sync_status(*sync_, change); }
    static std::map<std::string, Keep> flows() {
        auto f = sync_->config.config.with([](wl::sync::Config& c) { return c.flows; });
        return f ? *f : std::map<std::string, Keep>{};
    }
    // A page-side click on the first element matching the selector.
    void click(const std::string& selector) {
        auto r = js("const e = document.querySelector(" + json(selector).dump() + "); if (!e) return false; e.click(); return true;");
        ASSERT_TRUE(r && *r == true) << "nothing to click at " << selector;
    }
    static std::string row(const std::string& key) { return "#tree .row[data-key=\"" + key + "\"]"; }

    static inline wl::test::InProcessClient client_;
    static inline std::shared_ptr<wl::sync::Sync> sync_;
    static inline Answers folder_answers_, on_demand_answers_;
    std::shared_ptr<fw::Window> page;
};

// The rows of the tree as key|indent|tick|name|summary|tags.
constexpr const char* kRows = R"(
    return Array.from(document.querySelectorAll('#tree .row')).map((r) => {
      const box = r.querySelector('input');
      const tick = box.indeterminate ? 'half' : box.checked ? 'on' : 'off';
      const tags = Array.from(r.querySelectorAll('.tag')).map((t) => t.textContent).join(',');
      return [r.dataset.key, r.style.paddingLeft, tick, r.querySelector('.pname').textContent,
              r.querySelector('.sum').textContent, tags].join('|');
    });)";

SyncPlace place(std::string key, std::string kind, std::string parent, std::string name, Keep keep, std::uint32_t files,
                std::uint64_t bytes, bool pinned = false) {
    SyncPlace p;
    p.workspace = "Team";
    p.org = "w1";
    p.flow = kind == "flow" ? key : kind == "item" ? parent : "";
    p.key = std::move(key);
    p.kind = std::move(kind);
    p.parent = std::move(parent);
    p.name = std::move(name);
    p.pinned = pinned;
    p.keep = keep;
    p.files = files;
    p.bytes = bytes;
    return p;
}

// One workspace (kept when opened) with a flow kept always whose only item with files is kept
// always, a flow kept when opened, and files outside any flow.
std::vector<SyncPlace> team_places() {
    return {
        place("ws:w1", "ws", "", "Team <b>one</b>", Keep::opened, 6, 5 * kGiB + 3000),
        place("f1", "flow", "ws:w1", kMarkupName, Keep::always, 2, 5 * kGiB, true),
        place("i1", "item", "f1", "Budget", Keep::always, 1, 5 * kGiB),
        place("i2", "item", "f1", "Empty item", Keep::opened, 0, 0),
        place("f2", "flow", "ws:w1", "Designs", Keep::opened, 1, 2 * 1048576),
        place("i3", "item", "f2", "Logo", Keep::online, 1, 2 * 1048576),
        place("unfiled:w1", "unfiled", "ws:w1", "Unfiled", Keep::opened, 3, 1000),
    };
}

TEST_F(SyncPage, TheTreeShowsThePlacesAsTextAndSendsTheKeepChoices) {
    publish([](SyncStatus& s) {
        s = SyncStatus{};
        s.state = "idle";
    });
    ASSERT_NO_FATAL_FAILURE(open("settings", 620, 700));
    EXPECT_TRUE(gives("return document.getElementById('tree').textContent;", "Loading\u2026 (the list comes with the first sync)"));
    EXPECT_TRUE(gives("return document.getElementById('title').textContent;", "Weftlane folder sync \u00b7 Settings"));

    publish([](SyncStatus& s) { s.places = team_places(); });
    // The only workspace is unfolded at the first drawing; the flows stay folded.
    EXPECT_TRUE(gives(kRows, json{
        "ws:w1|6px|half|Team <b>one</b>|1 of 2 flows \u00b7 5.0 GB|",
        std::string("f1|28px|on|") + kMarkupName + "|1 of 2 items \u00b7 5.0 GB|pinned",
        "f2|28px|off|Designs|0 of 1 items \u00b7 2.0 MB|",
        "unfiled:w1|28px|off|Unfiled|3 files \u00b7 1 KB|",
    }));
    // The markup stayed text: no element was made of it and no handler of it ran.
    EXPECT_TRUE(gives("return document.querySelectorAll('#tree img, #tree b').length + ':' + String(window.hit);", "0:undefined"));

    // The filter unfolds to what matches and hides the rest.
    ASSERT_TRUE(js("const f = document.getElementById('filter'); f.value = ' LOGO '; f.dispatchEvent(new Event('input')); return true;"));
    EXPECT_TRUE(gives(kRows, json{
        "ws:w1|6px|half|Team <b>one</b>|1 of 2 flows \u00b7 5.0 GB|",
        "f2|28px|off|Designs|0 of 1 items \u00b7 2.0 MB|",
        "i3|50px|off|Logo|1 file \u00b7 2.0 MB|online only",
    }));
    ASSERT_TRUE(js("const f = document.getElementById('filter'); f.value = 'zzz'; f.dispatchEvent(new Event('input')); return true;"));
    EXPECT_TRUE(gives("return document.getElementById('tree').textContent;", "Nothing matches."));
    ASSERT_TRUE(js("const f = document.getElementById('filter'); f.value = ''; f.dispatchEvent(new Event('input')); return true;"));

    // Unfolding by the name; the fold survives the reloads.
    ASSERT_NO_FATAL_FAILURE(click(row("f2") + " .pname"));
    EXPECT_TRUE(gives("return Array.from(document.querySelectorAll('#tree .row')).map((r) => r.dataset.key);",
                      json{"ws:w1", "f1", "f2", "i3", "unfiled:w1"}));

    // A tick on an item that is not kept keeps it always.
    ASSERT_NO_FATAL_FAILURE(click(row("i3") + " input"));
    ASSERT_TRUE(fwtest::pump_until([&] { return flows().contains("i3"); }));
    EXPECT_EQ(flows().at("i3"), Keep::always);
    // Unticking a flow that is on keeps it when opened; its item inherits again.
    ASSERT_NO_FATAL_FAILURE(click(row("f1") + " input"));
    ASSERT_TRUE(fwtest::pump_until([&] { return flows().contains("f1"); }));
    EXPECT_EQ(flows().at("f1"), Keep::opened);

    // The menu marks the place's mode; a choice stores it and closes the menu.
    ASSERT_NO_FATAL_FAILURE(click(row("f2") + " .more"));
    EXPECT_TRUE(gives("return Array.from(document.querySelectorAll('#tree .menu button')).map((b) => b.textContent);",
                      json{"Always keep on this computer", "\u2713 Keep when I open a file", "Online only (free up space)"}));
    ASSERT_NO_FATAL_FAILURE(click("#tree .menu button[data-keep=\"online\"]"));
    ASSERT_TRUE(fwtest::pump_until([&] { return flows().contains("f2"); }));
    EXPECT_EQ(flows().at("f2"), Keep::online);
    EXPECT_FALSE(flows().contains("i3")) << "the flow's item keeps its own mode";
    EXPECT_TRUE(gives("return document.querySelectorAll('#tree .menu').length;", 0));

    // A right click opens it too, and a click elsewhere closes it without a choice.
    ASSERT_TRUE(js("document.querySelector('" + row("ws:w1") +
                   "').dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true})); return true;"));
    EXPECT_TRUE(gives("return document.querySelectorAll('#tree .menu').length;", 1));
    ASSERT_NO_FATAL_FAILURE(click("#keepCard h3"));
    EXPECT_TRUE(gives("return document.querySelectorAll('#tree .menu').length;", 0));
    EXPECT_FALSE(flows().contains("ws:w1"));
}

TEST_F(SyncPage, TheLimitListOffersTheCurrentLimitFirstAndAChoiceSetsIt) {
    publish([](SyncStatus& s) { s = SyncStatus{}; });
    ASSERT_NO_FATAL_FAILURE(open("settings", 620, 700));
    constexpr const char* kOptions =
        "const l = document.getElementById('limit');"
        "return Array.from(l.options).map((o) => o.textContent).join(',') + ' / ' + l.options[l.selectedIndex].textContent;";
    ASSERT_TRUE(js("await weftlane.invoke('sync_set_limit', {bytes: 15 * 1073741824}); window.dispatchEvent(new Event('focus')); return true;"));
    EXPECT_TRUE(gives(kOptions, "15.0 GB,5.0 GB,10.0 GB,20.0 GB,50.0 GB,100.0 GB,200.0 GB / 15.0 GB"));
    EXPECT_TRUE(gives("return document.getElementById('space').textContent;", "0 KB of 15.0 GB used"));

    ASSERT_TRUE(js("const l = document.getElementById('limit'); l.selectedIndex = 3; l.dispatchEvent(new Event('change')); return true;"));
    EXPECT_TRUE(gives(kOptions, "5.0 GB,10.0 GB,20.0 GB,50.0 GB,100.0 GB,200.0 GB / 20.0 GB"));
    EXPECT_TRUE(gives("return document.getElementById('keepUsed').textContent;", "On this computer: 0 KB of 20.0 GB"));
}

TEST_F(SyncPage, MovingTheFolderAndSwitchingFilesOnDemandSayWhatCameBack) {
    publish([](SyncStatus& s) { s = SyncStatus{}; });
    ASSERT_NO_FATAL_FAILURE(open("settings", 620, 700));

    struct Case {
        fw::Reply answer;
        std::string message;
    };
    const Case cases[] = {
        {fw::Reply::of_json("/media/disk/Weftlane"), "Moved. The folder is now /media/disk/Weftlane."},
        {fw::Reply::of_error("cancelled"), ""},
        {fw::Reply::of_error("network"), "That is a network drive. Choose a place on this computer."},
        {fw::Reply::of_error("inside"), "Choose a place outside the Weftlane folder."},
        {fw::Reply::of_error("other_sync"),
         "That place is synced by another program (OneDrive, Dropbox, iCloud, Google Drive). Choose another place."},
        {fw::Reply::of_error("not_empty"), "There is already a folder with files in it there. Choose an empty place."},
        {fw::Reply::of_error("on_demand"), "Switch files on demand off first, move the folder, then switch it on again."},
        {fw::Reply::of_error("copy: <b>disk</b> full"), "The folder could not be moved (copy: <b>disk</b> full). Nothing was changed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        folder_answers_.push(c.answer);
        ASSERT_TRUE(js("document.getElementById('folderMsg').textContent = 'before'; return true;"));
        ASSERT_NO_FATAL_FAILURE(click("#changeFolder"));
        EXPECT_TRUE(gives("return document.getElementById('folderMsg').textContent;", c.message));
    }
    EXPECT_TRUE(gives("return document.querySelectorAll('#folderMsg *').length;", 0));

    // The box follows the stored value unless a switch failed, which puts it back.
    EXPECT_TRUE(gives("return document.getElementById('odCard').hidden + ':' + document.getElementById('odBox').checked;",
                      "false:false"));
    on_demand_answers_.push(fw::Reply::of_error("<i>sync root</i> refused"));
    ASSERT_NO_FATAL_FAILURE(click("#odBox"));
    EXPECT_TRUE(gives("return document.getElementById('odMsg').textContent;", "Could not switch: <i>sync root</i> refused"));
    EXPECT_TRUE(gives("return document.getElementById('odBox').checked + ':' + document.querySelectorAll('#odMsg *').length;",
                      "false:0"));
    on_demand_answers_.push(fw::Reply::of_json(nullptr));
    ASSERT_NO_FATAL_FAILURE(click("#odBox"));
    EXPECT_TRUE(gives("return document.getElementById('odMsg').textContent;",
                      "On. Open the Weftlane folder: \u2601 files come when you open them."));
}

TEST_F(SyncPage, TheStateBlockFollowsEachPublishedStatus) {
    publish([](SyncStatus& s) { s = SyncStatus{}; });
    ASSERT_NO_FATAL_FAILURE(open("panel", 380, 520));
    EXPECT_TRUE(gives("return document.getElementById('title').textContent;", "Weftlane folder sync"));
    const std::int64_t now = wl::sync::unix_seconds_now();
    struct Case {
        std::function<void(SyncStatus&)> status;
        std::string text, line, dot;
    };
    const Case cases[] = {
        {[](SyncStatus& s) { s.state = "idle"; }, "Up to date", "", ""},
        {[&](SyncStatus& s) { s.state = "idle"; s.last_ok = now - 30; s.waiting = 2; }, "Up to date",
         "Last synced just now \u00b7 2 waiting for their program to finish saving", ""},
        {[&](SyncStatus& s) { s.state = "idle"; s.last_ok = now - 7200; s.problems = {"x"}; }, "Up to date",
         "Last synced 2 h ago", "warn"},
        {[&](SyncStatus& s) { s.state = "syncing"; s.last_ok = now - 90; s.current = "Plan.pdf 40%"; },
         "Sending Plan.pdf 40%", "Last synced 2 min ago", "syncing"},
        {[](SyncStatus& s) { s.state = "syncing"; }, "Syncing\u2026", "", "syncing"},
        {[&](SyncStatus& s) { s.state = "offline"; s.last_ok = now; }, "Offline",
         "Your changes are kept and sent when the connection is back", "offline"},
        {[](SyncStatus& s) { s.state = "paused"; }, "Paused", "", "warn"},
        {[](SyncStatus& s) { s.state = "needs_key"; }, "Open Weftlane once to start", "", "warn"},
        {[](SyncStatus& s) { s.state = "<u>odd</u>"; }, "<u>odd</u>", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.line);
        publish([&](SyncStatus& s) {
            s = SyncStatus{};
            c.status(s);
        });
        EXPECT_TRUE(gives("return [document.getElementById('state').textContent, document.getElementById('line').textContent,"
                          " document.getElementById('dot').className].join('|');",
                          c.text + "|" + c.line + "|" + c.dot));
    }
    EXPECT_TRUE(gives("return document.querySelectorAll('#head u').length;", 0));
}

TEST_F(SyncPage, ThePanelListsTheProblemsAndTheRecentFilesAsText) {
    publish([](SyncStatus& s) { s = SyncStatus{}; });
    ASSERT_NO_FATAL_FAILURE(open("panel", 380, 520));
    EXPECT_TRUE(gives("return document.getElementById('recent').textContent;", "Nothing synced yet since Weftlane started."));

    const std::int64_t now = wl::sync::unix_seconds_now();
    publish([&](SyncStatus& s) {
        s.state = "idle";
        s.last_error = "<i>server</i> said no";
        s.problems = {"p1", "p2", "p3", "p4", "p5", "p6"};
        s.recent = {{"<b>new</b>.txt", "docs/<b>new</b>.txt", "fetched", now - 30},
                    {"Report.pdf", "a/b/Report.pdf", "sent", now - 90},
                    {"Old.doc", "Old.doc", "moved", now - 3 * 3600}};
    });
    EXPECT_TRUE(gives("return Array.from(document.querySelectorAll('#problems .problem')).map((p) => p.textContent);",
                      json{"\u26a0 <i>server</i> said no", "\u26a0 p1", "\u26a0 p2", "\u26a0 p3", "\u26a0 p4"}));
    EXPECT_TRUE(gives("return Array.from(document.querySelectorAll('#recent .recent')).map((r) => r.title + '|' + r.textContent);",
                      json{"Open docs/<b>new</b>.txt|\u2193<b>new</b>.txtfetched just now",
                           "Open a/b/Report.pdf|\u2191Report.pdfsent 2 min ago", "Open Old.doc|\u2192Old.docmoved 3 h ago"}));
    EXPECT_TRUE(gives("return document.querySelectorAll('#panelMain i, #panelMain b').length;", 0));

    // Pause reads Resume from the next reading of the stored flag on.
    EXPECT_TRUE(gives("return document.getElementById('pause').textContent;", "Pause"));
    ASSERT_NO_FATAL_FAILURE(click("#pause"));
    EXPECT_TRUE(gives("return document.getElementById('pause').textContent;", "Resume"));
    ASSERT_NO_FATAL_FAILURE(click("#pause"));
    EXPECT_TRUE(gives("return document.getElementById('pause').textContent;", "Pause"));
}

}  // namespace
