#pragma once
// The first sync of many small files (1 to 4 KiB each, a hundred to a folder) against its
// baseline in the same run: a bare libcurl loop that makes the same requests to the same
// fake platform (the state request, then one GET of each file on one kept-alive connection)
// and drops the bytes, with no client work at all. The two sides alternate, the client first
// in every other pair; each pair gives a ratio of the loop's time to the client's (1.0: the
// client syncs as fast as bare HTTP fetches; goal: at least 0.7), and the median pair with
// the spread is printed.
//
// The fake platform runs in this process on its own threads; `base` may also lead to it
// through a proxy (the same platform, further away), which both sides then go through.
#include "bench/bench_support.h"
#include "bench/delay_proxy.h"
#include "fakes/fake_platform.h"
#include "fakes/fake_sync_api.h"
#include "framework/state.h"
#include "localfiles/local.h"
#include "sync/curl_agent.h"
#include "sync/pass_state.h"
#include "sync/sync.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wl::bench::first_sync {

namespace fs = std::filesystem;

inline constexpr std::size_t kFolders = 100;

inline std::string folder_of(std::size_t i) { return "P" + std::to_string(i % kFolders); }
inline std::string name_of(std::size_t i) { return "doc-" + std::to_string(i) + ".txt"; }
// 1,024 to 4,095 bytes, spread evenly, none alike.
inline std::string content_of(std::size_t i) {
    std::string s = "file " + std::to_string(i) + "\n";
    const std::size_t size = 1024 + (i * 2654435761u) % 3072;
    s.reserve(size);
    for (std::size_t k = s.size(); k < size; ++k) s += static_cast<char>('a' + (i + k * 7) % 26);
    return s;
}

// A platform of n files "f0", "f1"... in `flows` pinned flows of one workspace, so that all
// are fetched; file i is named name_of(i), holds content_of(i) and lies in flow_of(i).
template <class Flow, class Name, class Content>
fakes::FakeSyncModel pinned_model(std::size_t n, std::size_t flows, Flow flow_of, Name name_of, Content content_of) {
    fakes::FakeSyncModel m;
    fakes::FakeWorkspace ws{.id = "w1", .name = "Bench", .folder = "d1"};
    for (std::size_t k = 0; k < flows; ++k) ws.flows.push_back({flow_of(k), flow_of(k), true});
    m.workspaces.push_back(std::move(ws));
    m.files.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        m.files.push_back({.id = "f" + std::to_string(i),
                           .workspace = "w1",
                           .name = name_of(i),
                           .content = content_of(i),
                           .flows = {flow_of(i)}});
    return m;
}

// The platform of n such files.
inline fakes::FakeSyncModel model_of(std::size_t n) { return pinned_model(n, kFolders, folder_of, name_of, content_of); }

// The fake platform with n files, on loopback.
class Platform {
public:
    explicit Platform(std::size_t n) : n_(n) {
        if (!server_.start()) {
            std::fprintf(stderr, "the fake platform does not start\n");
            std::exit(1);
        }
        auto m = model_of(n);
        api_.with([&](fakes::FakeSyncModel& model) { model = std::move(m); });
        (void)api_.state_json();  // made once, before any clock runs
    }
    std::string url() const { return server_.url(); }
    int port() const { return server_.port(); }
    std::size_t files() const { return n_; }
    // The request log grows by one entry a request; neither side should pay for the last
    // run's.
    void forget_requests() { server_.clear_requests(); }

private:
    std::size_t n_;
    fakes::FakePlatform server_;
    fakes::FakeSyncApi api_{server_};
};

// The client's first sync into a new folder, from the state request to the store closed
// (its last fold included). Seconds.
inline double client_run(const std::string& base, std::size_t n, const fs::path& dir) {
    const fs::path root = dir / "folder";
    fs::remove_all(dir);
    fs::create_directories(dir);
    sync::Sync sync(sync::SyncPaths{dir / "sync.json", dir});
    sync.config.ensure_loaded();
    (void)sync.config.config.with([&](sync::Config& c) {
        c.key = "sync-key";
        c.user_id = "u1";
        c.folder = root.string();
    });
    sync.links.base_url = [&] { return base + "/"; };
    sync.links.make_agent = [](const sync::AgentTimeouts& t) { return sync::make_curl_agent(t); };
    sync.links.run_pass = sync::run_sync_pass;
    auto registry = std::make_unique<fw::StateRegistry>();
    registry->manage<localfiles::Local>(
        localfiles::RootSource([root]() -> std::expected<fs::path, std::string> { return root; }));
    sync.links.states = registry.get();
    sync::SyncStatus s;
    const double t = seconds_of([&] {
        sync::run_sync_cycle(sync);
        s = *sync.status.with([](sync::SyncStatus& st) { return st; });
        sync.links.states = nullptr;
        registry.reset();
    });
    if (s.state != "idle" || s.fetched != n) {
        std::fprintf(stderr, "the first sync fetched %u of %zu (%s %s)\n", s.fetched, n, s.state.c_str(),
                     s.last_error.value_or(s.problems.empty() ? "" : s.problems[0]).c_str());
        std::exit(1);
    }
    return t;
}

// The same requests by bare libcurl, bodies dropped. Seconds.
inline double curl_run(const std::string& base, std::size_t n) {
    CURL* h = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "authorization: Bearer sync-key");
    std::uint64_t got = 0;
    auto drop = +[](char*, size_t size, size_t count, void* user) -> size_t {
        *static_cast<std::uint64_t*>(user) += size * count;
        return size * count;
    };
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, drop);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    bool ok = true;
    auto get = [&](const std::string& url) {
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        long status = 0;
        if (curl_easy_perform(h) != CURLE_OK || curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
            status >= 400)
            ok = false;
    };
    const double t = seconds_of([&] {
        get(base + "/api/sync/state");
        for (std::size_t i = 0; i < n && ok; ++i) get(base + "/api/files/f" + std::to_string(i));
    });
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (!ok) {
        std::fprintf(stderr, "the curl loop failed\n");
        std::exit(1);
    }
    return t;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// `pairs` alternated pairs through `base` (the platform's own address, or a proxy before
// it); prints one line per pair and the median line with `label`.
inline void compare(Platform& platform, const std::string& base, const std::string& label, int pairs,
                    const fs::path& dir) {
    const std::size_t n = platform.files();
    std::vector<double> client, loop, ratio;
    for (int p = 0; p < pairs; ++p) {
        double c = 0, l = 0;
        for (int side = 0; side < 2; ++side) {
            platform.forget_requests();
            if ((side == 0) == (p % 2 == 0)) c = client_run(base, n, dir);
            else l = curl_run(base, n);
        }
        fs::remove_all(dir);  // not timed, and the next run starts on an empty folder
        client.push_back(c);
        loop.push_back(l);
        ratio.push_back(l / c);
        std::printf("  pair %d: client %.3f s   curl loop %.3f s   ratio %.2f\n", p + 1, c, l, l / c);
    }
    const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("first sync %zu files of 1-4 KiB%s: client %.3f s (%.0f files/s)   curl loop: %.3f s (%.0f files/s)   "
                "ratio %.2f (spread %.2f-%.2f, median of %d pairs; goal: at least 0.7)\n",
                n, label.c_str(), median(client), n / median(client), median(loop), n / median(loop),
                median(ratio), *lo, *hi, pairs);
    std::fflush(stdout);
}

// The loopback line, then the same through a proxy that holds every piece 10 ms in each
// direction. There every request waits 20 ms on the link, so the proxy's run has fewer files
// to stay within minutes; its goal is the same ratio.
inline void run(const fs::path& dir, std::size_t files = 10000, std::size_t proxied_files = 500, int pairs = 5) {
    {
        Platform platform(files);
        compare(platform, platform.url(), " (loopback)", pairs, dir / "first-sync");
    }
    {
        Platform platform(proxied_files);
        DelayProxy proxy(platform.port(), std::chrono::milliseconds(10));
        if (proxy.port() == 0) {
            std::fprintf(stderr, "the proxy does not listen\n");
            std::exit(1);
        }
        compare(platform, "http://localhost:" + std::to_string(proxy.port()), " (10 ms each way)", pairs,
                dir / "first-sync");
    }
}

}  // namespace wl::bench::first_sync
