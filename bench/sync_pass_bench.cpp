// Whole sync passes against the fake platform on loopback, next to a baseline of the same
// run:
//   a pass with nothing changed over n files vs `find DIR -printf '%s %T@\n'` over the same
//   tree, both warm, in alternated pairs (the record's reading and the state request
//   included; goal: ratio at most 1.5 at 100k); the same pass through a proxy that holds
//   every piece 10 ms in each direction; the peak memory of a process that runs one such
//   pass (goal: at most 100 MB at 100k);
//   the state's reply of 100k files read by the pass's own reader vs the JSON library's
//   generic parse of the same bytes, in alternated pairs;
//   a first sync of 10k small files: files per second (goal: at least 1,000) and the bytes
//   written into `.weftlane` (the record and its journal) as a ratio to the final record's
//   size (goal: at most 20).
// Usage: sync_pass_bench [--big | --first-sync | --memory | --big-only | --parse]   (--big
// adds the pass over 100k files; --first-sync runs only the first sync against its curl loop;
// --memory only the memory line at 100k; --big-only only the lines of the pass over 100k
// files; --parse only the state's parse)
// With WL_PASS_WRAP set to a program (heaptrack, or a script that runs strace or perf), the
// pass of its own process runs under it; its memory line is then not a figure of the pass.
// The server runs in a child process, so that neither its time nor its writes are counted.
#include "bench/bench_support.h"
#include "bench/delay_proxy.h"
#include "bench/first_sync.h"
#include "fakes/fake_platform.h"
#include "fakes/fake_sync_api.h"
#include "framework/state.h"
#include "localfiles/local.h"
#include "localstore/hash.h"
#include "localstore/manifest.h"
#include "localstore/store.h"
#include "sync/curl_agent.h"
#include "sync/pass_state.h"
#include "sync/server_state.h"
#include "sync/sync.h"

#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace wl;
using bench::seconds_of;

// Bytes written into files under a `.weftlane` folder while counting is on. Every write of
// the store goes through these (the libraries call them through the dynamic linker, and the
// store's own code links to them here); reading the descriptor's path keeps the downloaded
// files and the sockets out of the figure.
namespace {
std::atomic<bool> counting{false};
std::atomic<std::uint64_t> store_bytes{0};

void count(int fd, long long n) {
    if (n <= 0 || !counting.load(std::memory_order_relaxed)) return;
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = ::readlink(link, target, sizeof target - 1);
    if (len <= 0) return;
    target[len] = '\0';
    if (std::strstr(target, "/.weftlane/")) store_bytes += static_cast<std::uint64_t>(n);
}

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {
ssize_t write(int fd, const void* buf, size_t n) {
    static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    const ssize_t r = next(fd, buf, n);
    count(fd, r);
    return r;
}
ssize_t writev(int fd, const struct iovec* iov, int cnt) {
    static auto next = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
    const ssize_t r = next(fd, iov, cnt);
    count(fd, r);
    return r;
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    static auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    const ssize_t r = next(fd, buf, n, at);
    count(fd, r);
    return r;
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
    static auto next = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    const ssize_t r = next(fd, buf, n, at);
    count(fd, r);
    return r;
}
size_t fwrite(const void* buf, size_t size, size_t n, FILE* f) {
    static auto next = real<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
    const size_t r = next(buf, size, n, f);
    count(::fileno(f), static_cast<long long>(r * size));
    return r;
}
}

namespace {

constexpr std::size_t kFlows = 100;

std::string flow_of(std::size_t i) { return "F" + std::to_string(i % kFlows); }
std::string name_of(std::size_t i) { return "file-" + std::to_string(i) + ".txt"; }
std::string content_of(std::size_t i) {
    return "content of file " + std::to_string(i) + "\n" + std::string(64 + i % 64, 'x') + "\n";
}

// The platform of `n` files, each in one of 100 pinned flows of one workspace.
fakes::FakeSyncModel model_of(std::size_t n) {
    return bench::first_sync::pinned_model(n, kFlows, flow_of, name_of, content_of);
}

// The server's child: on each size read from `commands` it serves the model of that many
// files, and answers with one byte once it does; it ends when the pipe closes.
[[noreturn]] void serve(int port_out, int commands, int ready) {
    fakes::FakePlatform server;
    fakes::FakeSyncApi api(server);
    if (!server.start()) _exit(1);
    const int port = server.port();
    if (::write(port_out, &port, sizeof port) != sizeof port) _exit(1);
    std::uint64_t n = 0;
    while (::read(commands, &n, sizeof n) == sizeof n) {
        auto m = model_of(n);
        api.with([&](fakes::FakeSyncModel& model) { model = std::move(m); });
        (void)api.state_json();  // made once, before the clock runs
        const char c = 1;
        if (::write(ready, &c, 1) != 1) _exit(1);
    }
    server.stop();
    _exit(0);
}

void run_find(const fs::path& dir) {
    std::string args[] = {"find", dir.string(), "-printf", "%s %T@\\n"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int e = posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (e != 0) {
        std::fprintf(stderr, "find: %s\n", std::strerror(e));
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "find failed\n");
        std::exit(1);
    }
}

class Bench {
public:
    Bench(fs::path dir, std::string base, int commands, int ready)
        : dir_(std::move(dir)), base_(std::move(base)), commands_(commands), ready_(ready),
          sync_(sync::SyncPaths{dir_ / "sync.json", dir_}) {
        sync_.config.ensure_loaded();
        sync_.links.base_url = [this] { return base_; };
        sync_.links.make_agent = [](const sync::AgentTimeouts& t) { return sync::make_curl_agent(t); };
        sync_.links.run_pass = sync::run_sync_pass;
    }

    // The platform serves n files; the folder is `root`, with a store that opens afresh.
    void use(std::size_t n, const fs::path& root) {
        const std::uint64_t size = n;
        char c;
        if (::write(commands_, &size, sizeof size) != sizeof size || ::read(ready_, &c, 1) != 1) {
            std::fprintf(stderr, "the server is gone\n");
            std::exit(1);
        }
        configure(root);
        reopen(root);
    }

    void configure(const fs::path& root) {
        (void)sync_.config.config.with([&](sync::Config& cfg) {
            cfg.key = "sync-key";
            cfg.user_id = "u1";
            cfg.folder = root.string();
        });
    }

    void reopen(const fs::path& root) {
        registry_ = std::make_unique<fw::StateRegistry>();
        registry_->manage<localfiles::Local>(
            localfiles::RootSource([root]() -> std::expected<fs::path, std::string> { return root; }));
        sync_.links.states = registry_.get();
    }

    sync::SyncStatus pass() {
        sync::run_sync_cycle(sync_);
        auto s = *sync_.status.with([](sync::SyncStatus& st) { return st; });
        if (s.state != "idle" || !s.problems.empty()) {
            std::fprintf(stderr, "the pass failed: %s %s\n", s.state.c_str(),
                         s.last_error ? s.last_error->c_str() : s.problems.empty() ? "" : s.problems[0].c_str());
            std::exit(1);
        }
        return s;
    }

    void close_store() {
        sync_.links.states = nullptr;
        registry_.reset();  // the store closes, and with it any journal folds
    }

    void set_base(std::string base) { base_ = std::move(base); }
    const std::string& base() const { return base_; }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
    std::string base_;
    int commands_, ready_;
    sync::Sync sync_;
    std::unique_ptr<fw::StateRegistry> registry_;
};

// A synced folder of n files as a first sync would leave it, record and all.
void make_synced_folder(const fs::path& root, std::size_t n) {
    localstore::Manifest m;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string rel = "Bench/" + flow_of(i) + "/" + name_of(i);
        const fs::path p = root / rel;
        if (i < kFlows) fs::create_directories(p.parent_path());
        const std::string content = content_of(i);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::exit(1);
        ::close(fd);
        struct stat st{};
        ::stat(p.c_str(), &st);
        const std::string id = "f" + std::to_string(i);
        m.entries[id] = localstore::Entry{id,      rel,  "v1", localstore::sha256_hex(content), content.size(),
                                          st.st_mtim.tv_sec, localstore::Keep::always, "w1", flow_of(i), ""};
    }
    fs::create_directories(localstore::store_folder(root));
    const std::string bytes = localstore::write_manifest(m);
    const int fd = ::open(localstore::manifest_path(root).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::exit(1);
    ::close(fd);
}

void check_unchanged(const sync::SyncStatus& s) {
    if (s.sent != 0 || s.fetched != 0) {
        std::fprintf(stderr, "an unchanged folder sent %u and fetched %u\n", s.sent, s.fetched);
        std::exit(1);
    }
}

struct PassMemory {
    long peak_kib = 0;
    // What of it the program's mapped files hold when the pass ends (its libraries' pages,
    // mostly the desktop libraries the program links, which the pass does not allocate).
    long file_kib = 0;
    // What the process held just before the pass began (its libraries and its setup).
    long before_kib = 0;
};

// The peak resident memory of a process of its own (this program started again) that opens
// the store of `root` and runs one pass against `base`.
PassMemory memory_of_one_pass(const Bench& b, const fs::path& root) {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    std::vector<std::string> args = {"/proc/self/exe", "--one-pass", b.dir().string(), b.base(), root.string()};
    if (const char* wrap = std::getenv("WL_PASS_WRAP")) {
        args[0] = fs::read_symlink("/proc/self/exe").string();
        args.insert(args.begin(), wrap);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid;
    const int e = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (e != 0) std::exit(1);
    std::string text;
    char buf[256];
    for (ssize_t got; (got = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the pass of its own process failed\n");
        std::exit(1);
    }
    PassMemory m;
    char* rest = nullptr;
    m.peak_kib = std::strtol(text.c_str(), &rest, 10);
    m.file_kib = std::strtol(rest, &rest, 10);
    m.before_kib = std::strtol(rest, nullptr, 10);
    return m;
}

int one_pass(const fs::path& dir, const std::string& base, const fs::path& root) {
    Bench b(dir, base, -1, -1);
    b.configure(root);
    b.reopen(root);
    const long before = bench::status_kib("self", "VmRSS:");
    check_unchanged(b.pass());
    b.close_store();
    std::printf("%ld %ld %ld\n", bench::peak_kib(), bench::status_kib("self", "RssFile:"), before);
    return 0;
}

void print_memory_of_one_pass(const Bench& b, std::size_t n, const fs::path& root) {
    const PassMemory m = memory_of_one_pass(b, root);
    const auto mb = [](long kib) { return static_cast<double>(kib) / 1024.0; };
    std::printf("pass %3zuk unchanged, peak memory:   %7.1f MB, of it %.1f MB the program's mapped files; "
                "%.1f MB before the pass, %.1f MB added by it (goal: at most 100 MB at 100k)\n",
                n / 1000, mb(m.peak_kib), mb(m.file_kib), mb(m.before_kib), mb(m.peak_kib - m.before_kib));
}

void unchanged_pass(Bench& b, std::size_t n, const std::string& delayed_base) {
    const fs::path root = b.dir() / ("unchanged-" + std::to_string(n));
    make_synced_folder(root, n);
    b.use(n, root);
    // The record is read again by every pass, as after a start of the client.
    const auto pass = [&] {
        b.reopen(root);
        check_unchanged(b.pass());
    };
    const auto find = [&] { run_find(root); };
    const int pairs = n >= 100000 ? 5 : 9;
    pass();  // both sides warm: the tree, the record and the state in the caches
    find();
    const auto direct = bench::alternated_pairs(pairs, pass, find);
    std::printf("pass %3zuk unchanged:                %s\n", n / 1000, bench::pairs_text(direct, "find -printf:").c_str());

    const std::string base = b.base();
    b.set_base(delayed_base);
    pass();
    const auto delayed = bench::alternated_pairs(pairs, pass, find);
    std::printf("pass %3zuk unchanged, 20 ms trip:    %s\n", n / 1000, bench::pairs_text(delayed, "find -printf:").c_str());
    b.set_base(base);
    b.close_store();
    print_memory_of_one_pass(b, n, root);
    fs::remove_all(root);
}

// Only the memory line, over a folder of its own (the timed pairs left out).
void memory_only(Bench& b, std::size_t n) {
    const fs::path root = b.dir() / ("memory-" + std::to_string(n));
    make_synced_folder(root, n);
    b.use(n, root);
    b.close_store();
    print_memory_of_one_pass(b, n, root);
    fs::remove_all(root);
}

// The state's own reader against the JSON library's generic tree, over the same reply of n
// files as the platform serves it.
void state_parse(std::size_t n) {
    fakes::FakePlatform unstarted;  // only the reply is wanted, no server
    fakes::FakeSyncApi api(unstarted);
    auto m = model_of(n);
    api.with([&](fakes::FakeSyncModel& model) { model = std::move(m); });
    const std::string body = api.state_json();
    std::size_t files = 0;
    const auto state = [&] {
        auto s = sync::parse_sync_state(body);
        if (!s) {
            std::fprintf(stderr, "the state does not read: %s\n", s.error().c_str());
            std::exit(1);
        }
        files = s->workspaces.at(0).files.size();
    };
    const auto generic = [&] {
        const auto j = nlohmann::json::parse(body);
        files = j.at("workspaces").at(0).at("files").size();
    };
    state();
    generic();
    if (files != n) {
        std::fprintf(stderr, "the state holds %zu files of %zu\n", files, n);
        std::exit(1);
    }
    const auto pairs = bench::alternated_pairs(7, state, generic);
    std::printf("state parse %3zuk (%.1f MB) vs json::parse: %s\n", n / 1000, static_cast<double>(body.size()) / 1e6,
                bench::pairs_text(pairs, "json::parse:").c_str());
}

void first_sync(Bench& b, std::size_t n) {
    const fs::path root = b.dir() / ("first-" + std::to_string(n));
    b.use(n, root);
    store_bytes = 0;
    counting = true;
    sync::SyncStatus s;
    const double t = seconds_of([&] {
        s = b.pass();
        b.close_store();
    });
    counting = false;
    if (s.fetched != n) {
        std::fprintf(stderr, "the first sync fetched %u of %zu\n", s.fetched, n);
        std::exit(1);
    }
    const auto record = fs::file_size(localstore::manifest_path(root));
    std::printf("first sync %zuk files: %8.3f s   %.0f files/s (goal: at least 1000)\n", n / 1000, t, n / t);
    std::printf("  written to .weftlane: %llu bytes   final record: %llu bytes   ratio %.2f (goal: at most 20)\n",
                static_cast<unsigned long long>(store_bytes.load()), static_cast<unsigned long long>(record),
                static_cast<double>(store_bytes.load()) / static_cast<double>(record));
    fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--one-pass") return one_pass(argv[2], argv[3], argv[4]);
    const bool big = argc > 1 && std::string_view(argv[1]) == "--big";
    const bool memory = argc > 1 && std::string_view(argv[1]) == "--memory";
    const bool only_big = argc > 1 && std::string_view(argv[1]) == "--big-only";
    if (argc > 1 && std::string_view(argv[1]) == "--parse") {
        state_parse(100000);
        return 0;
    }
    if (argc > 1 && std::string_view(argv[1]) == "--first-sync") {
        const fs::path dir = bench::run_folder("wl-first-sync-bench");
        bench::first_sync::run(dir);
        fs::remove_all(dir);
        return 0;
    }

    int port_pipe[2], command_pipe[2], ready_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(command_pipe) != 0 || ::pipe(ready_pipe) != 0) return 1;
    // Forked before this process has any thread of its own.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(command_pipe[1]);
        ::close(ready_pipe[0]);
        serve(port_pipe[1], command_pipe[0], ready_pipe[1]);
    }
    ::close(command_pipe[0]);
    ::close(ready_pipe[1]);
    int port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;

    const fs::path dir = bench::run_folder("wl-pass-bench");
    fs::create_directories(dir);
    {
        Bench b(dir, "http://localhost:" + std::to_string(port), command_pipe[1], ready_pipe[0]);
        bench::DelayProxy proxy(port, std::chrono::milliseconds(10));
        const std::string delayed = "http://localhost:" + std::to_string(proxy.port());
        if (memory) {
            memory_only(b, 100000);
        } else if (only_big) {
            unchanged_pass(b, 100000, delayed);
        } else {
            for (std::size_t n : {std::size_t{1000}, std::size_t{10000}}) unchanged_pass(b, n, delayed);
            if (big) unchanged_pass(b, 100000, delayed);
            state_parse(100000);
            first_sync(b, 10000);
        }
    }
    if (!memory && !only_big) bench::first_sync::run(dir);
    ::close(command_pipe[1]);
    waitpid(child, nullptr, 0);
    fs::remove_all(dir);
    return 0;
}
