// Uploads and downloads of one large file against the fake platform, next to curl making the
// same requests to the same server, in alternated pairs (medians, [lowest-highest]):
//   upload 1024 MiB, multipart: 1.62 s [..]   curl, the same requests: 1.55 s [..]   ratio 0.96 [..]
//   upload 1024 MiB, multipart, from the disk: ...   (the files read dropped from the cache first)
//   one PUT 1024 MiB: ...   curl -T: ...
//   download 1024 MiB into a file: ...   curl -o: ...
//   peak memory above the start: 18 MiB (goal: under 64)
// The same requests: the announcement, mpu=create, every part, mpu=complete and the
// registration, each of curl's replies read for what the next request needs; the parts go
// on one connection (--next), from files that hold one part each. Every upload sends a
// content the server has not seen (its first bytes stamped), or it would be skipped.
// Usage: sync_transfer_bench [MiB] [pairs]   (1024 and 5 unless given; files in $TMPDIR)
// The server runs in a child process, so the memory figure is the client's alone.
#include "bench/bench_support.h"
#include "bench/one_file_server.h"
#include "bench/program_output.h"
#include "localstore/hash.h"
#include "sync/curl_agent.h"
#include "sync/requests.h"
#include "sync/uploads.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace wl::sync;
using nlohmann::json;
using wl::bench::output_of;
using wl::bench::peak_kib;
using wl::bench::seconds_of;

namespace {

bool write_generated(const fs::path& file, std::uint64_t from, std::uint64_t size) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string chunk(1 << 20, '\0');
    bool ok = true;
    for (std::uint64_t done = 0; ok && done < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
        for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>((from + done + i) * 7 % 251);
        ok = ::write(fd, chunk.data(), n) == static_cast<ssize_t>(n);
        done += n;
    }
    // On the disk before anything is timed: the writeback of the set-up is no side's cost.
    ok = ::fsync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

// A content the server has not seen yet: the first bytes of the file changed in place.
bool stamp(const fs::path& file, char side, unsigned round) {
    char mark[16];
    std::snprintf(mark, sizeof mark, "%c%07u", side, round);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::pwrite(fd, mark, 8, 0) == 8;
    if (fd >= 0) ::close(fd);
    return ok;
}

// The files' pages out of the cache, so that what reads them next waits on the disk.
void drop_from_cache(const std::vector<fs::path>& files) {
    for (const auto& f : files) {
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

std::optional<std::string> sha256_of_files(const std::vector<fs::path>& files) {
    wl::localstore::Sha256Stream hash;
    std::vector<char> buffer(1 << 20);
    for (const auto& f : files) {
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;)
            hash.add({buffer.data(), static_cast<std::size_t>(got)});
        ::close(fd);
    }
    return hash.hex();
}

// What upload_file asks of the platform and the storage, made by curl: the announcement,
// mpu=create, the parts on one connection, then the completion and the registration.
bool curl_multipart(const std::string& base, const std::vector<fs::path>& parts, const std::string& sha,
                    std::uint64_t size) {
    const std::string auth = "authorization: Bearer sync-key";
    auto announced = output_of({"curl", "-sS", "-H", auth, "-H", "content-type: application/json", "-H", "Expect:",
                                "--data-binary",
                                json{{"bytes", size}, {"organization_id", "w1"}, {"resumable", true}, {"sha256", sha}}.dump(),
                                base + "/api/files/upload"});
    if (!announced) return false;
    const json a = json::parse(*announced, nullptr, false);
    if (!a.is_object() || !a.contains("resumable_url") || !a["resumable_url"].is_string()) return false;
    const std::string url = a["resumable_url"];
    const std::string prefix = url + (url.find('?') != std::string::npos ? "&" : "?");

    auto created = output_of({"curl", "-sS", "-H", "content-type: application/octet-stream", "-H", "Expect:",
                              "--data-binary", "", prefix + "mpu=create"});
    if (!created) return false;
    const json c = json::parse(*created, nullptr, false);
    if (!c.is_object() || !c.contains("uploadId") || !c["uploadId"].is_string()) return false;
    const std::string id = c["uploadId"];

    std::vector<std::string> args{"curl", "-sS"};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) args.push_back("--next");
        for (std::string a : {"-sS", "-H", "Expect:", "-w", "\\n", "-T"}) args.push_back(a);
        args.push_back(parts[i].string());
        args.push_back(prefix + "mpu=part&uploadId=" + id + "&n=" + std::to_string(i + 1));
    }
    auto sent = output_of(std::move(args));
    if (!sent) return false;
    json list = json::array();
    std::istringstream lines(*sent);
    std::uint32_t n = 0;
    for (std::string line; std::getline(lines, line);) {
        const json r = json::parse(line, nullptr, false);
        if (!r.is_object() || !r.contains("etag") || !r["etag"].is_string()) return false;
        list.push_back({{"etag", r["etag"]}, {"partNumber", ++n}});
    }
    if (n != parts.size()) return false;

    auto finished = output_of({"curl", "-sS", "-o", "/dev/null", "-f", "-H", "content-type: application/json", "-H",
                               "Expect:", "--data-binary", json{{"parts", list}}.dump(),
                               prefix + "mpu=complete&uploadId=" + id, "--next", "-sS", "-f", "-X", "PUT", "-H", auth,
                               "-H", "content-type: application/json", "-H", "Expect:", "--data-binary",
                               json{{"folder_id", ""},
                                    {"mime", "application/octet-stream"},
                                    {"name", "big.bin"},
                                    {"organization_id", "w1"},
                                    {"sha256", sha}}
                                   .dump(),
                               base + "/api/files/upload"});
    return finished && json::parse(*finished, nullptr, false).contains("entry_id");
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::uint64_t size = mib << 20;
    if (size <= kResumableThreshold) {
        std::fprintf(stderr, "the file must be larger than 16 MiB to go in parts\n");
        return 2;
    }

    // Forked before this process has any thread of its own. Bodies are hashed and counted,
    // not kept: the server's memory is not what is measured, but a gigabyte held would crowd
    // the machine.
    const auto server = wl::bench::serve_one_file_in_child(size, 1 << 20);
    if (!server) return 1;
    const std::string base = server->base;

    const fs::path dir = wl::bench::run_folder("wl-sync-bench");
    fs::create_directories(dir);
    const fs::path file = dir / "big.bin";
    // curl's parts: the same bytes as the file, one file per part.
    std::vector<fs::path> part_files;
    bool ok = write_generated(file, 0, size);
    for (std::uint64_t offset = 0; ok && offset < size; offset += kPartSize) {
        part_files.push_back(dir / ("part-" + std::to_string(part_files.size() + 1)));
        ok = write_generated(part_files.back(), offset, std::min(kPartSize, size - offset));
    }
    if (!ok) {
        std::fprintf(stderr, "the files could not be made in %s\n", dir.c_str());
        return 1;
    }

    const long start_kib = peak_kib();
    auto agent = make_curl_agent({});
    RequestContext context{base, "sync-key", dir / ".weftlane", *agent};
    unsigned round = 0;
    const char* failed = nullptr;

    auto ours_upload = [&](bool cold) {
        return [&, cold] {
            if (!stamp(file, 'w', ++round)) return -1.0;
            auto content = open_upload_content(file);
            if (!content) return -1.0;
            if (cold) drop_from_cache({file});
            bool sent = false;
            const double s = seconds_of(
                [&] { sent = upload_file(context, "w1", "", "big.bin", *content, std::nullopt).has_value(); });
            if (!sent) failed = "upload";
            return sent ? s : -1.0;
        };
    };
    auto curl_upload = [&](bool cold) {
        return [&, cold] {
            if (!stamp(part_files.front(), 'c', ++round)) return -1.0;
            auto sha = sha256_of_files(part_files);
            if (!sha) return -1.0;
            if (cold) drop_from_cache(part_files);
            bool sent = false;
            const double s = seconds_of([&] { sent = curl_multipart(base, part_files, *sha, size); });
            if (!sent) failed = "curl's upload";
            return sent ? s : -1.0;
        };
    };
    wl::bench::Pairs warm, cold, put, down;
    ok = wl::bench::run_pairs(pairs, ours_upload(false), curl_upload(false), warm) &&
         wl::bench::run_pairs(pairs, ours_upload(true), curl_upload(true), cold);

    // One PUT of the whole file, the agent alone beside curl -T: the transfer without the
    // announcement, the parts and the registration around it.
    const std::string put_url = base + "/storage/put/" + std::string(64, '0');
    ok = ok && wl::bench::run_pairs(
                   pairs,
                   [&] {
                       const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                       HttpRequest r;
                       r.method = "PUT";
                       r.url = put_url;
                       r.body_file = HttpRequest::FileRange{fd, 0, size};
                       bool sent = false;
                       const double s = seconds_of([&] {
                           auto o = agent->perform(r);
                           sent = o && o->status == 200;
                       });
                       ::close(fd);
                       if (!sent) failed = "one PUT";
                       return sent ? s : -1.0;
                   },
                   [&] {
                       bool sent = false;
                       const double s = seconds_of([&] {
                           sent = output_of({"curl", "-sS", "-f", "-o", "/dev/null", "-H", "Expect:", "-T",
                                             file.string(), put_url})
                                       .has_value();
                       });
                       if (!sent) failed = "curl -T";
                       return sent ? s : -1.0;
                   },
                   put);

    // Downloads into a file of each side's own, removed before each run: each side writes into
    // the same room, and neither finds the other's pages to reuse.
    const fs::path ours_copy = dir / "download.bin", curl_copy = dir / "curl.bin";
    ok = ok && wl::bench::run_pairs(
                   pairs,
                   [&] {
                       fs::remove(curl_copy);
                       fs::remove(ours_copy);
                       bool got = false;
                       const double s = seconds_of([&] {
                           const int fd = ::open(ours_copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                           if (fd < 0) return;
                           auto n = download_file(context, "big", [&](std::span<const char> p) {
                               return wl::bench::write_all(fd, {p.data(), p.size()});
                           });
                           got = ::close(fd) == 0 && n && *n == size;
                       });
                       if (!got) failed = "download";
                       return got ? s : -1.0;
                   },
                   [&] {
                       fs::remove(ours_copy);
                       fs::remove(curl_copy);
                       bool got = false;
                       const double s = seconds_of([&] {
                           got = output_of(wl::bench::curl_copy_args(base, curl_copy)).has_value();
                       });
                       got = got && fs::file_size(curl_copy) == size;
                       if (!got) failed = "curl's download";
                       return got ? s : -1.0;
                   },
                   down);
    const long peak_mib = (peak_kib() - start_kib) / 1024;
    server->stop();
    fs::remove_all(dir);
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", failed ? failed : "the set-up");
        return 1;
    }

    const std::string m = std::to_string(mib) + " MiB";
    wl::bench::print_pairs("upload " + m + ", multipart", "curl, the same requests", warm, "at least 0.9");
    wl::bench::print_pairs("upload " + m + ", multipart, from the disk", "curl, the same requests", cold,
                           "at least 0.9");
    wl::bench::print_pairs("one PUT " + m, "curl -T", put);
    wl::bench::print_pairs("download " + m + " into a file", "curl -o", down);
    std::printf("peak memory above the start: %ld MiB (goal: under 64)\n", peak_mib);
    return 0;
}
