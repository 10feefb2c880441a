// Uploads and downloads of one large file against the fake platform, next to curl moving the
// same bytes to and from the same server, and the client's peak memory above its start:
//   upload 1024 MiB: 2.10 s   curl: 1.95 s   ratio 0.93   peak +9 MiB
// Usage: sync_transfer_bench [MiB]   (1024 unless given; the file is made in $TMPDIR)
// The server runs in a child process, so the memory figure is the client's alone.
#include "bench/bench_support.h"
#include "bench/one_file_server.h"
#include "sync/curl_agent.h"
#include "sync/requests.h"
#include "sync/uploads.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace wl::sync;
using wl::bench::peak_kib;
using wl::bench::seconds_of;

namespace {

void run_curl(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
        std::perror("curl");
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "curl failed\n");
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const std::uint64_t size = mib << 20;

    // Forked before this process has any thread of its own. Bodies are hashed and counted,
    // not kept: the server's memory is not what is measured, but a gigabyte held would crowd
    // the machine.
    const auto server = wl::bench::serve_one_file_in_child(size, 1 << 20);
    if (!server) return 1;
    const std::string base = server->base;

    const fs::path dir = wl::bench::run_folder("wl-sync-bench");
    fs::create_directories(dir);
    const fs::path file = dir / "big.bin";
    {
        FILE* out = std::fopen(file.c_str(), "wb");
        std::string chunk(1 << 20, '\0');
        for (std::uint64_t done = 0; done < size; done += chunk.size()) {
            for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((done + i) * 7 % 251);
            std::fwrite(chunk.data(), 1, chunk.size(), out);
        }
        std::fclose(out);
    }

    const long start_kib = peak_kib();
    auto agent = make_curl_agent({});
    RequestContext context{base, "sync-key", dir / ".weftlane", *agent};

    auto content = open_upload_content(file);
    if (!content) return 1;
    bool ok = true;
    const double up = seconds_of([&] {
        ok = upload_file(context, "w1", "", "big.bin", *content, std::nullopt).has_value();
    });
    if (!ok) {
        std::fprintf(stderr, "upload failed\n");
        return 1;
    }
    const double curl_up = seconds_of([&] {
        run_curl({"curl", "-sS", "-o", "/dev/null", "-T", file.string(), base + "/storage/put/" + content->sha256});
    });

    // The same single PUT as curl's, through the agent alone: the transfer without the
    // announcement, the parts and the registration around it.
    const double put = seconds_of([&] {
        HttpRequest r;
        r.method = "PUT";
        r.url = base + "/storage/put/" + content->sha256;
        r.body_file = HttpRequest::FileRange{content->fd.get(), 0, size};
        auto o = agent->perform(r);
        ok = o && o->status == 200;
    });

    std::uint64_t got = 0;
    const double down = seconds_of([&] {
        auto n = download_file(context, "big", [&](std::span<const char> p) {
            got += p.size();
            return true;
        });
        ok = n && *n == size;
    });
    if (!ok) {
        std::fprintf(stderr, "download failed\n");
        return 1;
    }
    const double curl_down = seconds_of([&] {
        run_curl({"curl", "-sS", "-o", "/dev/null", "-H", "authorization: Bearer sync-key", base + "/api/files/big"});
    });
    const long peak_mib = (peak_kib() - start_kib) / 1024;

    std::printf("upload %llu MiB: %.2f s   curl: %.2f s   ratio %.2f\n", static_cast<unsigned long long>(mib), up,
                curl_up, curl_up / up);
    std::printf("one PUT %llu MiB: %.2f s   curl: %.2f s   ratio %.2f\n", static_cast<unsigned long long>(mib), put,
                curl_up, curl_up / put);
    std::printf("download %llu MiB: %.2f s   curl: %.2f s   ratio %.2f\n", static_cast<unsigned long long>(mib),
                down, curl_down, curl_down / down);
    std::printf("peak memory above the start: %ld MiB (goal: under 64)\n", peak_mib);

    server->stop();
    fs::remove_all(dir);
    return 0;
}
