// What other programs see of the synchronised folder while the client is its provider: the
// filter that the cloud files layer mounts over it. Two figures, each beside a baseline timed
// in the same run, in alternated pairs, medians:
//   filter read 1024 MiB: 0.24 s (4304 MiB/s)   direct read: 0.07 s (15592 MiB/s)   ratio 0.28 (goal: at least 0.5)
//   first open 1024 MiB: 3.27 s (313 MiB/s)   curl -o: 2.15 s (476 MiB/s)   ratio 0.66 (goal: at least 0.7)
//     of the first open, cat reading the full file again through the filter: 0.19 s
// The first reads a full (hydrated) placeholder with `dd bs=1M` through the folder, next to
// the same dd on a hard link to it outside the folder: the same file beneath, warm in the
// page cache on both sides, only the filter between. The second has `cat` open an online-only
// placeholder through the folder, which the client fills with its own download from the fake
// platform on 127.0.0.1, next to `curl -o` fetching the same bytes from the same server into a
// file on the same file system; a fresh placeholder for every pair.
// Usage: ondemand_filter_bench [read MiB] [fill MiB] [pairs]   (1024 1024 5 unless given)
// Needs FUSE: without /dev/fuse it says so and succeeds; with it, a filter that does not
// mount is a failure. The files are made in $TMPDIR (or /tmp) and removed at the end.
#include "bench/bench_support.h"
#include "bench/one_file_server.h"
#include "bench/ondemand_client.h"
#include "cloudfiles/wrapper.h"
#include "framework/state.h"
#include "localfiles/local.h"
#include "localstore/store.h"
#include "platform/cloud_files.h"
#include "sync/curl_agent.h"
#include "sync/ondemand.h"
#include "sync/sync.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace wl;
namespace cf = platform::cf;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A reader that never ends (a fill that never completes) must not hold the run forever: it
// gets two minutes and a second for every 10 MiB, then it is killed and the run fails.
std::chrono::milliseconds reader_deadline(std::uint64_t bytes) {
    return std::chrono::milliseconds(120'000 + bytes / (10 * kMiB) * 1000);
}

// Runs the program (found on PATH) with its output thrown away; the seconds from the spawn to
// its exit, nothing when it could not start, failed or ran past the deadline.
std::optional<double> run_timed(std::vector<std::string> args, std::chrono::milliseconds deadline) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const auto t0 = std::chrono::steady_clock::now();
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "%s did not start: %s\n", argv[0], std::strerror(spawned));
        return std::nullopt;
    }
    // By the system call: the C library's wrapper of this Debian is declared without C linkage.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool timed_out = false;
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        timed_out = ::poll(&p, 1, static_cast<int>(deadline.count())) == 0;
        ::close(pidfd);
    }
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (timed_out) {
        std::fprintf(stderr, "%s ran past its deadline of %lld s and was stopped\n", argv[0],
                     static_cast<long long>(deadline.count() / 1000));
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d)\n", argv[0], status);
        return std::nullopt;
    }
    return s;
}

std::optional<double> dd_read(const fs::path& file, std::uint64_t bytes) {
    return run_timed({"dd", "if=" + file.string(), "of=/dev/null", "bs=1M", "status=none"}, reader_deadline(bytes));
}

// A file of `bytes` that no file system can shorten: each MiB of its own pseudo-random bytes.
bool write_content(const fs::path& file, std::uint64_t bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(kMiB / sizeof(std::uint64_t));
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; out && done < bytes; done += kMiB) {
        for (auto& w : block) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            w = x;
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min(kMiB, bytes - done)));
    }
    if (!out.flush()) return false;
    out.close();
    // On the disk before anything is timed: its write-back must not fall on either side.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fdatasync(fd) == 0;
    if (fd >= 0) ::close(fd);
    return synced;
}

// Byte for byte, in pieces; false on any difference or read failure.
bool same_content(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    std::vector<char> ba(4 * kMiB), bb(4 * kMiB);
    for (int guard = 0; guard < (1 << 20); ++guard) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount()) return false;
        if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
        if (fa.gcount() == 0) return fa.eof() && fb.eof();
    }
    return false;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Sides {
    std::vector<double> measured, baseline;
};

void print_figure(const char* name, const char* baseline_name, std::uint64_t bytes, const Sides& s, double ratio,
                  double goal) {
    const double mib = static_cast<double>(bytes) / static_cast<double>(kMiB);
    const double m = median(s.measured), b = median(s.baseline);
    std::printf("%s %.0f MiB: %.2f s (%.0f MiB/s)   %s: %.2f s (%.0f MiB/s)   ratio %.2f (goal: at least %.1f)\n",
                name, mib, m, mib / m, baseline_name, b, mib / b, ratio, goal);
}

void print_spread(const char* name, const Sides& s) {
    const auto [mlo, mhi] = std::minmax_element(s.measured.begin(), s.measured.end());
    const auto [blo, bhi] = std::minmax_element(s.baseline.begin(), s.baseline.end());
    std::printf("  (%s: medians of %zu alternated pairs; %.2f-%.2f s and %.2f-%.2f s)\n", name, s.measured.size(),
                *mlo, *mhi, *blo, *bhi);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t read_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const std::uint64_t fill_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const int pairs = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 50) : 5;
    const std::uint64_t read_bytes = std::max<std::uint64_t>(read_mib, 1) * kMiB;
    const std::uint64_t fill_bytes = std::max<std::uint64_t>(fill_mib, 1) * kMiB;

    if (::access("/dev/fuse", F_OK) != 0) {
        std::printf("skipped: no /dev/fuse\n");
        return 0;
    }

    // Forked before this process has any thread of its own.
    const auto server = bench::serve_one_file_in_child(fill_bytes);
    if (!server) {
        std::fprintf(stderr, "the one-file server did not start\n");
        return 1;
    }
    const std::string base = server->base;

    std::error_code ec;
    const fs::path dir = bench::run_folder("wl-ondemand-filter-bench");
    const fs::path folder = dir / "Weftlane";
    bench::use_run_folder(dir);
    fs::create_directories(folder, ec);
    ::chmod((dir / "run").c_str(), 0700);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);

    // The file of the read figure is made before the folder is mounted, with its baseline a
    // hard link outside the folder: another program can open that, and it is the same inode.
    const fs::path read_file = folder / "read.bin";
    const fs::path direct_link = dir / "direct.bin";
    bool ok = write_content(read_file, read_bytes);
    if (!ok) std::fprintf(stderr, "could not write %s\n", read_file.c_str());
    if (ok && ::link(read_file.c_str(), direct_link.c_str()) != 0) {
        std::fprintf(stderr, "no hard link beside %s: %s\n", read_file.c_str(), std::strerror(errno));
        ok = false;
    }

    // The client's own start of files on demand: registration, connection with its fetch
    // handler (the hydration download) and the store's hooks.
    fw::StateRegistry app;
    // The store reaches the real files beneath the filter, as the application wires it.
    bench::manage_on_demand_client(app, dir, folder, base);
    auto local = app.state<localfiles::Local>();

    bool started = false;
    if (ok) {
        if (auto on = sync::set_on_demand_task(app, true, {"bench", ""}); !on) {
            std::fprintf(stderr, "files on demand did not start: %s\n", on.error().c_str());
            ok = false;
        } else {
            started = true;
        }
    }
    if (ok && !cf::filter_mounted(folder)) {
        std::fprintf(stderr, "the filter is not mounted over %s: other programs would read the real files there "
                             "directly, so there is nothing to measure\n",
                     folder.c_str());
        ok = false;
    }
    // This process works on the real files beneath the filter; only the readers it starts
    // go through the folder.
    const fs::path beneath = cf::backing_path(folder);
    // A full placeholder, as a file the client has synchronised is.
    if (ok) {
        if (auto marked = cloudfiles::mark_in_sync(beneath / "read.bin", "read"); !marked) {
            std::fprintf(stderr, "%s did not become a placeholder: %s\n", read_file.c_str(), marked.error().c_str());
            ok = false;
        }
    }
    // The platform's one file, known to the store, so that the download serves its id.
    if (ok) {
        auto made = local->with_store([&](localstore::LocalStore& s) -> std::expected<void, std::string> {
            s.manifest.entries["big"] = bench::online_entry("big", "big.bin", fill_bytes);
            return {};
        });
        if (!made) {
            std::fprintf(stderr, "the store did not take the entry: %s\n", made.error().c_str());
            ok = false;
        }
    }

    // 1. A full file read whole through the filter and straight from the file system. One
    // unmeasured read of each first, so that both sides read from the page cache.
    Sides reads;
    if (ok) ok = dd_read(read_file, read_bytes) && dd_read(direct_link, read_bytes);
    for (int i = 0; ok && i < pairs; ++i) {
        std::optional<double> through, direct;
        if (i % 2 == 0) {
            through = dd_read(read_file, read_bytes);
            direct = dd_read(direct_link, read_bytes);
        } else {
            direct = dd_read(direct_link, read_bytes);
            through = dd_read(read_file, read_bytes);
        }
        ok = through && direct;
        if (ok) reads.measured.push_back(*through), reads.baseline.push_back(*direct);
    }
    // The same from the disk: warm, a read through any FUSE file system copies the kernel's
    // cache of it page by page, which no setting of the filter changes; where this process
    // may empty the machine's cache (root), each read of a pair starts cold too.
    Sides cold_reads;
    const bool can_drop = ::access("/proc/sys/vm/drop_caches", W_OK) == 0;
    auto cold = [&](const fs::path& file) -> std::optional<double> {
        ::sync();
        std::ofstream("/proc/sys/vm/drop_caches") << "1\n";
        return dd_read(file, read_bytes);
    };
    for (int i = 0; ok && can_drop && i < pairs; ++i) {
        std::optional<double> through, direct;
        if (i % 2 == 0) {
            through = cold(read_file);
            direct = cold(direct_link);
        } else {
            direct = cold(direct_link);
            through = cold(read_file);
        }
        ok = through && direct;
        if (ok) cold_reads.measured.push_back(*through), cold_reads.baseline.push_back(*direct);
    }

    // 2. The first open of an online-only file, which waits for the client's download, and
    // curl writing the same bytes from the same server.
    Sides fills;
    std::vector<double> rereads;
    const fs::path curl_file = dir / "curl.bin";
    for (int i = 0; ok && i < pairs; ++i) {
        // Each pair starts with nothing waiting to be written back.
        ::sync();
        const std::string name = "fill-" + std::to_string(i) + ".bin";
        const fs::path placeholder = folder / name;
        const fs::path real = beneath / name;
        if (auto made = cloudfiles::create_placeholder(beneath, name, "big", static_cast<std::int64_t>(fill_bytes), 0);
            !made) {
            std::fprintf(stderr, "no placeholder %s: %s\n", placeholder.c_str(), made.error().c_str());
            ok = false;
            break;
        }
        if (!cloudfiles::placeholder_state(real).dehydrated) {
            std::fprintf(stderr, "%s is not online-only after its creation\n", placeholder.c_str());
            ok = false;
            break;
        }
        auto first_open = [&] { return run_timed({"cat", placeholder.string()}, reader_deadline(fill_bytes)); };
        auto curl = [&] {
            return run_timed(bench::curl_copy_args(base, curl_file), reader_deadline(fill_bytes));
        };
        std::optional<double> filled, fetched;
        if (i % 2 == 0) {
            filled = first_open();
            fetched = curl();
        } else {
            fetched = curl();
            filled = first_open();
        }
        ok = filled && fetched;
        // What cat was given must be the platform's bytes, whole: the filled file beneath
        // against curl's copy.
        if (ok && cloudfiles::placeholder_state(real).dehydrated) {
            std::fprintf(stderr, "%s is still online-only after cat read it\n", placeholder.c_str());
            ok = false;
        }
        if (ok && !same_content(real, curl_file)) {
            std::fprintf(stderr, "%s does not hold the bytes curl fetched\n", placeholder.c_str());
            ok = false;
        }
        // How much of the first open is the reading through the filter, not the fill: the
        // same cat on the file now full.
        std::optional<double> again;
        if (ok) again = first_open();
        ok = ok && again;
        if (ok) fills.measured.push_back(*filled), fills.baseline.push_back(*fetched), rereads.push_back(*again);
        fs::remove(real, ec);
        fs::remove(curl_file, ec);
    }

    if (ok) {
        print_figure("filter read", "direct read", read_bytes, reads, median(reads.baseline) / median(reads.measured),
                     0.5);
        if (!cold_reads.measured.empty())
            print_figure("filter read from the disk", "direct read from the disk", read_bytes, cold_reads,
                         median(cold_reads.baseline) / median(cold_reads.measured), 0.5);
        print_figure("first open", "curl -o", fill_bytes, fills, median(fills.baseline) / median(fills.measured), 0.7);
        std::printf("  of the first open, cat reading the full file again through the filter: %.2f s\n",
                    median(rereads));
        print_spread("reads", reads);
        print_spread("first opens", fills);
    }

    // Stopping takes the hooks back and disconnects, which unmounts the folder.
    bool unmounted = true;
    if (started) {
        if (auto off = sync::set_on_demand_task(app, false, {"bench", ""}); !off)
            std::fprintf(stderr, "files on demand did not stop: %s\n", off.error().c_str());
        if (cf::filter_mounted(folder)) {
            std::fprintf(stderr, "the filter is still mounted over %s; its files are left in place\n", folder.c_str());
            unmounted = false;
        }
    }
    server->stop();
    if (unmounted) fs::remove_all(dir, ec);
    return ok && unmounted ? 0 : 1;
}
