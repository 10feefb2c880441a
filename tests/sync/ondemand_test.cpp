// Switching files on demand on and off, the hydration download's request, and the fills of
// the placeholder sweep, on a real sync state, store and cloud files layer.
#include "sync/ondemand.h"

#include "cloudfiles/ondemand.h"
#include "localfiles/commands.h"
#include "localfiles/local_fixture.h"
#include "localfiles/operations.h"
#include "platform/cloud_files.h"
#include "platform/cloud_files_fixture.h"
#include "sync/exchange.h"
#include "sync/ondemand_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>

using namespace wl;
using namespace wl::test;
namespace cf = platform::cf;

namespace {

// Asks the platform's list and not the config, so a test can tell a real registration from an id
// that is merely remembered.
std::optional<cf::SyncRootInfo> registration(const std::string& id) {
    for (auto& r : cf::registered_sync_roots())
        if (r.id == id) return r;
    return std::nullopt;
}

// A file that cannot be read gives a word that no hash equals, so comparing it with a real hash
// fails instead of throwing.
std::string sha_of(const fs::path& p) { return localstore::sha256_file(p).value_or("unreadable"); }

// The platform as one HTTP exchange sees it: records what was asked and answers as set.
struct RecordingAgent : sync::Agent {
    // Lives outside the agent because make_agent builds a new one for each fetch and gives it
    // away. The test sets the answers and reads the requests here, whether or not an agent still
    // exists.
    struct Shared {
        std::vector<sync::HttpRequest> requests;
        std::vector<sync::AgentTimeouts> timeouts;
        // Two pieces of 6 and 5 bytes, so the receiver has to join them to get the 11 bytes of
        // "hello world".
        std::vector<std::string> pieces{"hello ", "world"};
        long status = 200;
        bool complete = true;
        std::optional<std::string> no_answer;
    };
    std::shared_ptr<Shared> shared;
    explicit RecordingAgent(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    sync::HttpOutcome perform(const sync::HttpRequest& request) override {
        // Recorded before the check for no answer, so a failed exchange counts as a request too.
        shared->requests.push_back(request);
        if (shared->no_answer) return std::unexpected(sync::NoAnswer{*shared->no_answer});
        sync::HttpReply reply;
        reply.status = shared->status;
        reply.complete = shared->complete;
        // Only a 2xx status streams a body; with another one the sink is not called.
        if (reply.status >= 200 && reply.status < 300) {
            for (const auto& p : shared->pieces) {
                // A false from the sink ends the stream and leaves the reply incomplete, just like
                // a body that was cut short.
                if (!request.on_body(std::span<const char>(p.data(), p.size()))) {
                    reply.complete = false;
                    break;
                }
            }
        }
        return reply;
    }
};

// An OnDemandApp whose downloads end in the recording. The links are set in the constructor,
// before a test can switch files on demand on and cause a fill.
struct Fetching : OnDemandApp {
    std::shared_ptr<RecordingAgent::Shared> http = std::make_shared<RecordingAgent::Shared>();
    std::string received;
    explicit Fetching(std::string key = "sync-key") : OnDemandApp(std::move(key)) {
        // Both trailing slashes have to be dropped before /api is added, or the URL would contain
        // empty path segments.
        sync->links.base_url = [] { return std::string("http://localhost:9//"); };
        sync->links.make_agent = [h = http](const sync::AgentTimeouts& t) {
            h->timeouts.push_back(t);
            return std::make_unique<RecordingAgent>(h);
        };
    }
    // With refuse set, the sink still appends the first piece before it says no, so received alone
    // does not prove a successful fetch.
    std::expected<std::uint64_t, std::string> fetch(std::string_view identity, bool refuse = false) {
        return sync::fetch_remote_file(app, identity, [&](std::string_view bytes) {
            received += bytes;
            return !refuse;
        });
    }
};

}  // namespace

TEST(OnDemandSwitch, OnThenOffLeavesPlainFilesWithTheirContent) {
    OnDemandApp f;
    f.add_entry("a", "W/F/a.txt", "always here", localstore::Keep::always);
    f.add_entry("b", "b.txt", "opened once");
    f.add_entry("c", "c.txt", "recorded");
    // The entry was recorded with the old content, which makes this an unsent edit. A placeholder
    // can be emptied and fetched again, and the platform does not have this text.
    write(f.root / "c.txt", "edited, not sent yet");
    std::map<std::string, std::string> before;
    // Hashes from before the switch. Turning files into placeholders and back must not change a
    // byte, the unsent edit included.
    for (const char* rel : {"W/F/a.txt", "b.txt", "c.txt"}) before[rel] = sha_of(f.root / rel);

    ASSERT_TRUE(sync::set_on_demand_task(f.app, true, f.provider));
    const std::string id = f.in_memory().sync_root_id;
    EXPECT_TRUE(id.starts_with("Weftlane!") && id.ends_with("!files")) << id;
    auto reg = registration(id);
    ASSERT_TRUE(reg);
    // The registration holds the resolved path, so the expected one is resolved as well; a
    // temporary folder behind a symlink would differ otherwise.
    EXPECT_EQ(reg->path, fs::canonical(f.root));
    EXPECT_EQ(reg->display_name, "Weftlane");
    EXPECT_EQ(reg->icon_resource, "/opt/weftlane/weftlane-desktop,0");
    EXPECT_EQ(reg->version, "1.2.3");
    EXPECT_TRUE(cloudfiles::sync_root_connected());
    EXPECT_TRUE(f.on_disk().on_demand);
    EXPECT_EQ(f.on_disk().sync_root_id, id);
    // kicked() drains the channel, so each count covers the time since the last call: one kick for
    // switching on here, one for switching off below.
    EXPECT_EQ(f.kicked(), 1);
    const auto a = cloudfiles::placeholder_state(f.root / "W/F/a.txt");
    // Keep::always becomes a pinned placeholder, while Keep::opened in b.txt becomes one without a
    // pin.
    EXPECT_TRUE(a.placeholder && a.in_sync && a.pinned);
    EXPECT_EQ(cloudfiles::placeholder_identity(f.root / "W/F/a.txt"), "a");
    // W has no entry of its own; a folder on the way to an entry is converted too.
    EXPECT_TRUE(cloudfiles::placeholder_state(f.root / "W").placeholder);
    EXPECT_TRUE(cloudfiles::placeholder_state(f.root / "b.txt").placeholder);
    EXPECT_FALSE(cloudfiles::placeholder_state(f.root / "b.txt").pinned);
    EXPECT_FALSE(cloudfiles::placeholder_state(f.root / "c.txt").placeholder);  // unsent edits stay plain

    ASSERT_TRUE(sync::set_on_demand_task(f.app, false, f.provider));
    for (const auto& [rel, sha] : before) {
        EXPECT_FALSE(cloudfiles::placeholder_state(f.root / rel).placeholder) << rel;
        EXPECT_EQ(sha_of(f.root / rel), sha) << rel;
    }
    EXPECT_FALSE(registration(id));
    EXPECT_FALSE(cloudfiles::sync_root_connected());
    EXPECT_FALSE(f.on_disk().on_demand);
    EXPECT_EQ(f.on_disk().sync_root_id, id);  // the last registered id is kept
    EXPECT_EQ(f.kicked(), 1);
}

TEST(OnDemandSwitch, OnTwiceRegistersAgainAndKeepsTheConnection) {
    OnDemandApp f;
    f.add_entry("a", "a.txt", "a");
    ASSERT_TRUE(sync::set_on_demand_task(f.app, true, f.provider));
    // With the file gone, on_demand can only be true on disk below if the second switch saved the
    // config again.
    fs::remove(*f.paths.config_file);
    write(f.root / "later.txt", "later");  // a file that became an entry meanwhile
    f.add_entry("l", "later.txt", "later");
    ASSERT_TRUE(sync::set_on_demand_task(f.app, true, f.provider));
    EXPECT_TRUE(cloudfiles::sync_root_connected());
    EXPECT_TRUE(registration(f.in_memory().sync_root_id));
    EXPECT_TRUE(f.on_disk().on_demand);  // written again
    EXPECT_TRUE(cloudfiles::placeholder_state(f.root / "later.txt").placeholder);
}

TEST(OnDemandSwitch, OffWithoutAnIdUnregistersNothing) {
    OnDemandApp f;
    // A program whose own path cannot be read still registers, with the first icon of none.
    ASSERT_TRUE(sync::start_on_demand(f.app, {"1.2.3", ""}, false));
    const std::string id = f.in_memory().sync_root_id;
    ASSERT_TRUE(registration(id));
    EXPECT_EQ(registration(id)->icon_resource, ",0");
    (void)f.sync->config.config.with([](sync::Config& c) { c.sync_root_id.clear(); });
    // The id was cleared in memory, so there is nothing to unregister by. The connection still
    // goes down and the setting is still turned off.
    ASSERT_TRUE(sync::set_on_demand_task(f.app, false, f.provider));
    EXPECT_TRUE(registration(id));
    EXPECT_FALSE(cloudfiles::sync_root_connected());
    EXPECT_FALSE(f.on_disk().on_demand);
    EXPECT_EQ(f.on_disk().sync_root_id, "");
    // The store's own view counts as well: it must stop treating its files as on demand although
    // the registration is still there.
    auto still = localfiles::with_store_on_demand_active(*f.local);
    ASSERT_TRUE(still);
    EXPECT_FALSE(*still);
}

// A start registers and connects before it needs the store, so a store that does not open fails it
// halfway. The switch then takes back the connection and a registration of its own making; the
// application start takes back neither.
TEST(OnDemandSwitch, AFailedStartTakesBackOnlyWhatItMade) {
    // A file where the store's folder should be: the store does not open, so the hooks
    // cannot be attached.
    auto break_store = [](OnDemandApp& f) { wl::test::write(f.root / ".weftlane", "not a folder"); };
    {
        OnDemandApp f;
        break_store(f);
        auto r = sync::set_on_demand_task(f.app, true, f.provider);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
        // The fixture removed earlier registrations, so an empty list means that the one made by
        // this start is gone.
        EXPECT_TRUE(cf::registered_sync_roots().empty());  // no orphaned registration
        EXPECT_FALSE(cloudfiles::sync_root_connected());
        EXPECT_EQ(f.in_memory().sync_root_id, "");
        EXPECT_FALSE(f.on_disk().on_demand);
        EXPECT_EQ(f.kicked(), 0);
    }
    {
        // A registration from an earlier run stays: its placeholders must stay openable.
        OnDemandApp f;
        fs::create_directories(f.root);
        // The registration exists and its id is in the config before the switch, so the failed
        // start did not make it and must not remove it.
        auto earlier = cloudfiles::register_sync_root(f.root, "Weftlane", ",0", "1.0.0");
        ASSERT_TRUE(earlier);
        (void)f.sync->config.config.with([&](sync::Config& c) { c.sync_root_id = *earlier; });
        break_store(f);
        ASSERT_FALSE(sync::set_on_demand_task(f.app, true, f.provider));
        EXPECT_TRUE(registration(*earlier));
        EXPECT_FALSE(cloudfiles::sync_root_connected());
        EXPECT_EQ(f.in_memory().sync_root_id, *earlier);
    }
    {
        // At application start nothing is taken back.
        OnDemandApp f;
        break_store(f);
        ASSERT_FALSE(sync::start_on_demand(f.app, f.provider, false));
        EXPECT_TRUE(registration(f.in_memory().sync_root_id));
        EXPECT_TRUE(cloudfiles::sync_root_connected());
    }
}

// While the filter is mounted the watcher watches the real folder beneath it, where the
// client's own writes and the fills go: a folder made there is watched where it really is.
TEST(OnDemandSwitch, TheWatcherWatchesTheRealFolderBeneathTheFilter) {
    if (!wl::test::have_fuse()) GTEST_SKIP() << "/dev/fuse is not usable here: the filter cannot be mounted";
    OnDemandApp f;
    fs::create_directories(f.root);
    // The watcher starts while the folder is still a plain one. After the mount it must end up on
    // the real folder beneath.
    sync::start_folder_watcher(*f.sync);
    ASSERT_TRUE(sync::set_on_demand_task(f.app, true, f.provider));
    ASSERT_TRUE(cf::filter_mounted(f.root));
    const fs::path real = cf::backing_path(f.root);
    (void)f.kicked();
    // The switch's own kicks were drained just before, so they are not taken for the new folder's.
    fs::create_directories(real / "New");
    ASSERT_TRUE(eventually([&] { return f.kicked() > 0; }));
    // The file lies one level down, so this kick shows that New itself is being watched and not
    // just its parent.
    write(real / "New/x.txt", "x");
    EXPECT_TRUE(eventually([&] { return f.kicked() > 0; }, std::chrono::seconds(5)));
}

TEST(FetchRemoteFile, AsksForTheKnownFileByItsEncodedIdOnly) {
    Fetching f;
    // Left as they are, the slash would split the path and the question mark would begin a query;
    // the expected URL has them as %2F and %3F, and the space as %20.
    f.add_entry("a/b?c d", "odd.txt", "x");
    auto r = f.fetch("a/b?c d");
    ASSERT_TRUE(r) << r.error();
    // The result is the number of bytes handed to the sink, here the length of "hello world".
    EXPECT_EQ(*r, 11u);
    EXPECT_EQ(f.received, "hello world");
    ASSERT_EQ(f.http->requests.size(), 1u);
    const auto& req = f.http->requests[0];
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.url, "http://localhost:9/api/files/a%2Fb%3Fc%20d");
    EXPECT_EQ(req.headers, (sync::HttpHeaders{{"authorization", "Bearer sync-key"}}));
    // The largest body taken is 2 GiB, 2 times 2^30 bytes.
    EXPECT_EQ(req.max_body, std::uint64_t{2} << 30);
    EXPECT_EQ(f.http->timeouts[0].connect, std::chrono::seconds(15));
    EXPECT_EQ(f.http->timeouts[0].read, std::chrono::seconds(120));
    // A complete fetch asks for one pass; the refused ones below ask for none.
    EXPECT_EQ(f.kicked(), 1);

    // An identity is whatever a file in the folder carries: only the store's ids are asked for.
    for (const char* id : {"../../api/sync/state", "nobody"}) {
        // The id is looked up in the store before a request is made. Otherwise the first one would
        // carry the sync key to another path of the platform.
        auto refused = f.fetch(id);
        ASSERT_FALSE(refused) << id;
        EXPECT_EQ(refused.error(), "unknown") << id;
    }
    // An empty identity is turned away with the text for an empty key, ahead of the store lookup,
    // which would have said "unknown".
    EXPECT_EQ(f.fetch("").error(), "no key");
    EXPECT_EQ(f.http->requests.size(), 1u);
    EXPECT_EQ(f.kicked(), 0);

    // The entry exists here, so it is the empty key alone that stops the fetch.
    Fetching keyless("");
    keyless.add_entry("a", "a.txt", "a");
    EXPECT_EQ(keyless.fetch("a").error(), "no key");
    EXPECT_TRUE(keyless.http->requests.empty());
}

TEST(FetchRemoteFile, FailsUnlessTheWholeBodyWasTaken) {
    struct Case {
        const char* name;
        long status;
        bool complete;
        std::optional<std::string> no_answer;
        bool refuse;
        // A part the error has to contain, except for "stopped", which must be the whole text.
        std::string error_has;
    };
    const Case cases[] = {
        {"the sink refuses", 200, true, std::nullopt, true, "stopped"},
        {"an error status", 404, true, std::nullopt, false, "404"},
        {"a refused key", 401, true, std::nullopt, false, "401"},
        {"no answer", 0, true, "Could not connect to server", false, "Could not connect to server"},
        {"a body cut short", 200, false, std::nullopt, false, "before the whole file"},
    };
    for (const auto& c : cases) {
        Fetching f;
        f.add_entry("a", "a.txt", "a");
        f.http->status = c.status;
        f.http->complete = c.complete;
        f.http->no_answer = c.no_answer;
        auto r = f.fetch("a", c.refuse);
        ASSERT_FALSE(r) << c.name;
        if (c.error_has == "stopped") {
            EXPECT_EQ(r.error(), "stopped") << c.name;
        } else {
            EXPECT_NE(r.error().find(c.error_has), std::string::npos) << c.name << ": " << r.error();
        }
        EXPECT_EQ(f.kicked(), 0) << c.name;
    }
}

TEST(PlaceholderFills, EachFileOnceAndAFewAtATime) {
    // Guards fills and release. The plain reads of fills further down wait until pending is 0,
    // when the fills have returned.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::map<std::string, int> fills;
    std::atomic<int> running{0}, most{0};
    auto queue = std::make_shared<sync::FillQueue>(
        [&](const fs::path& p) {
            const int now = ++running;
            // Raises most to now unless another thread has already put it as high. A failed
            // exchange reloads seen, and the loop ends once seen is at least now: with now 2 and
            // seen 1 it stores 2.
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
            std::unique_lock l(m);
            ++fills[p.string()];
            // Holds the fills open so that the other paths have to queue. release stays true
            // afterwards, so the later repeat of /f/1 goes straight through.
            cv.wait(l, [&] { return release; });
            --running;
        },
        2);
    // Passes list the same pinned files again while their fills are still running.
    for (int pass = 0; pass < 5; ++pass)
        for (const char* p : {"/f/1", "/f/2", "/f/3", "/f/4"}) queue->add(p);
    // Twenty adds, four paths: a path counts once from the time it is added until its fill is
    // done, whether it is waiting or running.
    EXPECT_EQ(queue->pending(), 4u);
    // Waits until both fills are inside before the gate opens, so the peak of 2 is certain to be
    // reached.
    ASSERT_TRUE(eventually([&] { return running == 2; }));
    {
        // Set under the mutex, so a fill that has just tested release and is about to sleep cannot
        // miss the notify.
        std::lock_guard l(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(eventually([&] { return queue->pending() == 0; }));
    EXPECT_EQ(fills, (std::map<std::string, int>{{"/f/1", 1}, {"/f/2", 1}, {"/f/3", 1}, {"/f/4", 1}}));
    EXPECT_EQ(most, 2);
    // Once filled, a file listed again is filled again (it was freed meanwhile).
    queue->add("/f/1");
    ASSERT_TRUE(eventually([&] { return queue->pending() == 0; }));
    EXPECT_EQ(fills["/f/1"], 2);
}

TEST(OnlineOnlyPath, NamesOnlyPlaceholdersWithoutContent) {
    OnDemandApp f;
    fs::create_directories(f.root);
    write(f.root / "plain.txt", "p");
    // This placeholder announces 10 bytes and holds none, which is what sets it apart from
    // plain.txt.
    ASSERT_TRUE(cloudfiles::create_placeholder(f.root, "online.txt", "o", 10, 0));
    // No path, an ordinary file and a missing file all give nullopt: there is nothing to fill.
    EXPECT_EQ(sync::online_only_path(std::nullopt), std::nullopt);
    EXPECT_EQ(sync::online_only_path(f.root / "plain.txt"), std::nullopt);
    EXPECT_EQ(sync::online_only_path(f.root / "missing.txt"), std::nullopt);
    EXPECT_EQ(sync::online_only_path(f.root / "online.txt"), f.root / "online.txt");
}

// A page's read or open of an online-only file fills it first, through the provider of this
// very process and outside the store lock, which the fill's download takes; the page gets the
// file's own bytes and the other program the folder's own path. A fill that fails is the
// command's error, and not a byte of the placeholder is served.
TEST(OnDemandPages, ReadAndOpenFillAnOnlineOnlyFileFirst) {
    Fetching f;
    ASSERT_TRUE(sync::set_on_demand_task(f.app, true, f.provider));
    // The placeholders announce 11 bytes, the length of the "hello world" that the agent sends.
    for (const char* id : {"read", "open", "shown", "fails"}) f.add_online_entry(id, std::string("W/") + id + ".txt", 11);
    auto online_only = [&](const char* name) {
        return cloudfiles::placeholder_state(cf::backing_path(f.root / "W" / name)).dehydrated;
    };
    ASSERT_TRUE(online_only("read.txt"));
    // The store works beneath the filter while it is mounted, and shows the folder's own path.
    EXPECT_EQ(localfiles::with_store_rel_path(*f.local, "W/read.txt").value(), cf::backing_path(f.root / "W/read.txt"));
    EXPECT_EQ(localfiles::lf_info(*f.local).value()["root"], f.root.string());

    auto read = localfiles::lf_read(*f.local, "read");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(std::string(read->begin(), read->end()), "hello world");
    EXPECT_FALSE(online_only("read.txt"));

    RecordingOpener opener;
    ASSERT_TRUE(localfiles::lf_open(*f.local, opener, "open", std::nullopt));
    EXPECT_FALSE(online_only("open.txt"));
    // The last argument chooses between opening and showing: nullopt above means open, true means
    // reveal in the folder, which needs no content.
    ASSERT_TRUE(localfiles::lf_open(*f.local, opener, "shown", true));
    EXPECT_TRUE(online_only("shown.txt"));  // shown in its folder, not filled
    EXPECT_EQ(opener.paths, (std::vector<fs::path>{f.root / "W/open.txt", f.root / "W/shown.txt"}));
    EXPECT_EQ(opener.calls, (std::vector<std::string>{"open open.txt", "reveal shown.txt"}));
    // One request for the read and one for the open; showing a file made none.
    EXPECT_EQ(f.http->requests.size(), 2u);

    // The agents share this state with the test, so the next fill gets a 404 and no body.
    f.http->status = 404;
    auto refused = localfiles::lf_read(*f.local, "fails");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    auto not_opened = localfiles::lf_open(*f.local, opener, "fails", std::nullopt);
    ASSERT_FALSE(not_opened);
    EXPECT_EQ(not_opened.error(), refused.error());
    // Still the two calls from before: after a failed fill the opener is not asked at all.
    EXPECT_EQ(opener.calls.size(), 2u);
    EXPECT_TRUE(online_only("fails.txt"));
}
