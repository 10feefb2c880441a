// Filling an online-only placeholder of one large file from the fake platform (the cloud
// files layer's hydration request, the client's pieces and its download over libcurl), next
// to curl writing the same bytes from the same server into a file, and the client's peak
// memory above its start:
//   hydration 1024 MiB: 5.34 s   curl: 2.63 s   ratio 0.49 (goal: at least 0.7)   peak +3 MiB
//   download alone 1024 MiB: 2.91 s   ratio to curl 0.90
// Usage: hydration_bench [MiB]   (1024 unless given; the files are made in $TMPDIR)
// The server runs in a child process, so the memory figure is the client's alone. The
// registration and the provider's socket go to folders of the run's own.
#include "bench/bench_support.h"
#include "bench/one_file_server.h"
#include "bench/ondemand_client.h"
#include "cloudfiles/wrapper.h"
#include "framework/state.h"
#include "localfiles/local.h"
#include "localstore/store.h"
#include "sync/curl_agent.h"
#include "sync/ondemand.h"
#include "sync/sync.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace wl;
using bench::peak_kib;
using bench::seconds_of;

namespace {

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

    // Forked before this process has any thread of its own.
    const auto server = bench::serve_one_file_in_child(size);
    if (!server) return 1;
    const std::string base = server->base;

    const fs::path dir = bench::run_folder("wl-hydration-bench");
    bench::use_run_folder(dir);

    const long start_kib = peak_kib();
    fw::StateRegistry app;
    bench::manage_on_demand_client(app, dir, dir / "Weftlane", base);
    auto local = app.state<localfiles::Local>();

    bool ok = true;
    if (auto started = sync::set_on_demand_task(app, true, {"bench", ""}); !started) {
        std::fprintf(stderr, "files on demand did not start: %s\n", started.error().c_str());
        ok = false;
    }
    // This process fills and reads the real file beneath the filter, as the client does.
    const fs::path placeholder = platform::cf::backing_path(dir / "Weftlane/big.bin");
    auto made = local->with_store([&](localstore::LocalStore& s) -> std::expected<void, std::string> {
        s.manifest.entries["big"] = bench::online_entry("big", "big.bin", size);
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
    server->stop();
    fs::remove_all(dir);
    return ok ? 0 : 1;
}
