// Filling an online-only placeholder of one large file from the fake platform (the cloud
// files layer's hydration request, the client's pieces and its download over libcurl), next
// to curl writing the same bytes from the same server into a file, in alternated pairs
// (medians, [lowest-highest]), and the client's peak memory above its start:
//   hydration 1024 MiB: 3.10 s [..]   curl -o: 2.63 s [..]   ratio 0.85 [..] (5 pairs)   goal: at least 0.7
//   download alone 1024 MiB into a file: ...   curl -o: ...
// Each run writes a new file of its own after the files of the pair before were removed.
// Usage: hydration_bench [MiB] [pairs]   (1024 and 5 unless given; the files are made in $TMPDIR)
// The server runs in a child process, so the memory figure is the client's alone. The
// registration and the provider's socket go to folders of the run's own.
#include "bench/bench_support.h"
#include "bench/ondemand_client.h"
#include "bench/one_file_server.h"
#include "bench/program_output.h"
#include "cloudfiles/wrapper.h"
#include "framework/state.h"
#include "localfiles/local.h"
#include "localstore/store.h"
#include "sync/curl_agent.h"
#include "sync/ondemand.h"
#include "sync/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace wl;
using bench::peak_kib;
using bench::seconds_of;

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::uint64_t size = mib << 20;

    // Forked before this process has any thread of its own.
    const auto server = bench::serve_one_file_in_child(size);
    if (!server) return 1;
    const std::string base = server->base;

    const fs::path dir = bench::run_folder("wl-hydration-bench");
    bench::use_run_folder(dir);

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
    const fs::path fetched = dir / "fetched.bin", copy = dir / "curl.bin";
    // Every run writes a file of its own into room that no other file of the run holds: the
    // files of the pair before are gone, and neither side finds pages the other just freed.
    auto clear = [&] {
        for (const auto& f : {placeholder, fetched, copy}) fs::remove(f);
    };
    const char* failed = nullptr;
    auto hydration = [&] {
        clear();
        auto made = local->with_store([&](localstore::LocalStore& s) -> std::expected<void, std::string> {
            s.manifest.entries["big"] = bench::online_entry("big", "big.bin", size);
            if (!s.hooks) return std::unexpected("no hooks");
            return s.hooks->create_placeholder_at(s.root, "big.bin", "big", size, 0);
        });
        if (!made) {
            std::fprintf(stderr, "no placeholder: %s\n", made.error().c_str());
            return -1.0;
        }
        bool filled = false;
        const double s = seconds_of([&] {
            auto r = cloudfiles::hydrate_placeholder(placeholder);
            if (!r) std::fprintf(stderr, "hydration failed: %s\n", r.error().c_str());
            filled = r && fs::file_size(placeholder) == size;
        });
        if (!filled) failed = "the hydration";
        return filled ? s : -1.0;
    };
    // The download alone, written to a file as curl writes its copy: what the hydration adds
    // is the layer's flushing of the file, which curl's copy does not wait for.
    auto download = [&] {
        clear();
        bool got = false;
        const double s = seconds_of([&] {
            const int fd = ::open(fetched.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) return;
            auto n = sync::fetch_remote_file(app, "big", [&](std::string_view b) { return bench::write_all(fd, b); });
            got = ::close(fd) == 0 && n && *n == size;
        });
        if (!got) failed = "the download";
        return got ? s : -1.0;
    };
    auto curl = [&] {
        clear();
        bool got = false;
        const double s = seconds_of([&] {
            got = bench::output_of(bench::curl_copy_args(base, copy)).has_value();
        });
        got = got && fs::file_size(copy) == size;
        if (!got) failed = "curl";
        return got ? s : -1.0;
    };
    const long start_kib = peak_kib();
    bench::Pairs filled, fetched_alone;
    ok = ok && bench::run_pairs(pairs, hydration, curl, filled);
    const long peak_mib = (peak_kib() - start_kib) / 1024;
    ok = ok && bench::run_pairs(pairs, download, curl, fetched_alone);
    clear();
    if (!ok) std::fprintf(stderr, "%s failed\n", failed ? failed : "the set-up");

    if (ok) {
        const std::string m = std::to_string(mib) + " MiB";
        bench::print_pairs("hydration " + m, "curl -o", filled, "at least 0.7");
        std::printf("peak memory of the hydrations above their start: %ld MiB\n", peak_mib);
        bench::print_pairs("download alone " + m + " into a file", "curl -o", fetched_alone);
    }
    (void)sync::set_on_demand_task(app, false, {"bench", ""});
    server->stop();
    fs::remove_all(dir);
    return ok ? 0 : 1;
}
