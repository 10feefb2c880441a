// Filling an online-only placeholder of one large file from the fake platform (the cloud
// files layer's hydration request, the client's pieces and its download over libcurl), next
// to curl writing the same bytes from the same server into a file, and the client's peak
// memory above its start:
//   hydration 1024 MiB: 5.34 s   curl: 2.63 s   ratio 0.49 (goal: at least 0.7)   peak +3 MiB
//   download alone 1024 MiB: 2.91 s   ratio to curl 0.90
// Usage: hydration_bench [MiB]   (1024 unless given; the files are made in $TMPDIR)
// The server runs in a child process, so the memory figure is the client's alone. The
// registration and the provider's socket go to folders of the run's own.
#include "cloudfiles/wrapper.h"
#include "fakes/fake_platform.h"
#include "fakes/fake_sync_api.h"
#include "framework/state.h"
#include "localfiles/local.h"
#include "localstore/store.h"
#include "sync/curl_agent.h"
#include "sync/ondemand.h"
#include "sync/sync.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace wl;

namespace {

long peak_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

double seconds_of(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

[[noreturn]] void serve(int port_out, int until, std::uint64_t size) {
    fakes::FakePlatform server;
    fakes::FakeSyncApi api(server);
    api.with([&](fakes::FakeSyncModel& m) {
        m.workspaces.push_back({.id = "w1", .name = "Bench"});
        m.files.push_back({.id = "big", .workspace = "w1", .name = "big.bin", .generated_bytes = size, .sha = "x"});
    });
    if (!server.start()) _exit(1);
    const int port = server.port();
    if (::write(port_out, &port, sizeof port) != sizeof port) _exit(1);
    char c;
    while (::read(until, &c, 1) > 0) {
    }
    server.stop();
    _exit(0);
}

bool run_curl(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const std::uint64_t size = mib << 20;

    int port_pipe[2], until_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(until_pipe) != 0) return 1;
    // Forked before this process has any thread of its own.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(until_pipe[1]);
        serve(port_pipe[1], until_pipe[0], size);
    }
    ::close(until_pipe[0]);
    int port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;
    const std::string base = "http://localhost:" + std::to_string(port);

    const fs::path dir = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
                         ("wl-hydration-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);

    const long start_kib = peak_kib();
    fw::StateRegistry app;
    sync::Config config;
    config.key = "sync-key";
    config.folder = (dir / "Weftlane").string();
    const sync::SyncPaths paths{dir / "cfg/sync.json", dir};
    sync::save_sync_config(paths, config);
    app.manage<sync::Sync>(paths);
    auto state = app.state<sync::Sync>();
    state->links.base_url = [base] { return base; };
    state->links.make_agent = sync::make_curl_agent;
    app.manage<localfiles::Local>(localfiles::RootSource([s = state.get()] { return sync::sync_root(s->config); }));
    auto local = app.state<localfiles::Local>();

    bool ok = true;
    if (auto started = sync::set_on_demand_task(app, true, {"bench", ""}); !started) {
        std::fprintf(stderr, "files on demand did not start: %s\n", started.error().c_str());
        ok = false;
    }
    const fs::path placeholder = dir / "Weftlane/big.bin";
    auto made = local->with_store([&](localstore::LocalStore& s) -> std::expected<void, std::string> {
        localstore::Entry e;
        e.id = "big";
        e.rel = "big.bin";
        e.size = size;
        e.keep = localstore::Keep::online;
        s.manifest.entries["big"] = e;
        if (!s.hooks) return std::unexpected("no hooks");
        return s.hooks->create_placeholder_at(s.root, "big.bin", "big", size, 0);
    });
    if (!made) {
        std::fprintf(stderr, "no placeholder: %s\n", made.error().c_str());
        ok = false;
    }
    double hydration = 0;
    if (ok) {
        hydration = seconds_of([&] {
            auto r = cloudfiles::hydrate_placeholder(placeholder);
            if (!r) std::fprintf(stderr, "hydration failed: %s\n", r.error().c_str());
            ok = r && fs::file_size(placeholder) == size;
        });
    }
    const long peak_mib = (peak_kib() - start_kib) / 1024;
    // The download alone, into nothing: what the hydration adds is the layer's writing and
    // flushing of the file, which curl's copy does not wait for.
    std::uint64_t got = 0;
    const double fetch = seconds_of([&] {
        ok = sync::fetch_remote_file(app, "big", [&](std::string_view b) {
            got += b.size();
            return true;
        }).has_value() && ok;
    });
    fs::remove(placeholder);
    const fs::path copy = dir / "curl.bin";
    const double curl = seconds_of([&] {
        ok = run_curl({"curl", "-sS", "-o", copy.string(), "-H", "authorization: Bearer sync-key", base + "/api/files/big"}) && ok;
    });

    if (ok) {
        std::printf("hydration %llu MiB: %.2f s   curl: %.2f s   ratio %.2f (goal: at least 0.7)   peak +%ld MiB\n",
                    static_cast<unsigned long long>(mib), hydration, curl, curl / hydration, peak_mib);
        std::printf("download alone %llu MiB: %.2f s   ratio to curl %.2f\n", static_cast<unsigned long long>(mib),
                    fetch, curl / fetch);
    }
    (void)sync::set_on_demand_task(app, false, {"bench", ""});
    ::close(until_pipe[1]);
    waitpid(child, nullptr, 0);
    fs::remove_all(dir);
    return ok ? 0 : 1;
}
