// The client's SHA-256 of a large file next to OpenSSL's EVP digest in this process, reading
// the same file in pieces of the same size (1 MiB), in alternated pairs (medians,
// [lowest-highest]); the file stays in the cache for both:
//   sha256_file 1024 MiB: 0.52 s [..]   EVP, 1 MiB reads: 0.51 s [..]   ratio 0.98 [..]
//   open_upload_content 1024 MiB: ...   (the upload's hash, read with pread as it is sent)
// Usage: sha256_bench [MiB] [pairs]   (1024 and 5 unless given; the file is made in $TMPDIR)
#include "bench/bench_support.h"
#include "localstore/hash.h"
#include "sync/uploads.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using wl::bench::seconds_of;

namespace {

// What the client's hash does, with nothing of the client's: read, digest, hex.
std::string evp_sha256_of(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buffer(1 << 20);
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;)
        EVP_DigestUpdate(md.get(), buffer.data(), static_cast<std::size_t>(got));
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(md.get(), digest, &n);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::uint64_t size = mib << 20;

    const fs::path dir = wl::bench::run_folder("wl-sha256-bench");
    fs::create_directories(dir);
    const fs::path file = dir / "big.bin";
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<char> chunk(1 << 20);
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 2654435761u >> 13);
        bool ok = fd >= 0;
        for (std::uint64_t done = 0; ok && done < size; done += chunk.size())
            ok = ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
        ok = fd >= 0 && ::fsync(fd) == 0 && ok;
        if (fd >= 0) ::close(fd);
        if (!ok) {
            std::fprintf(stderr, "the file could not be made in %s\n", dir.c_str());
            return 1;
        }
    }

    const std::string expected = evp_sha256_of(file);  // also brings the file into the cache
    bool same = true;
    auto baseline = [&] {
        std::string got;
        const double s = seconds_of([&] { got = evp_sha256_of(file); });
        same = same && got == expected;
        return s;
    };
    wl::bench::Pairs whole, upload;
    const bool ok =
        wl::bench::run_pairs(
            pairs,
            [&] {
                std::string got;
                const double s = seconds_of([&] { got = wl::localstore::sha256_file(file).value_or(""); });
                same = same && got == expected;
                return s;
            },
            baseline, whole) &&
        wl::bench::run_pairs(
            pairs,
            [&] {
                std::string got;
                const double s = seconds_of([&] {
                    auto c = wl::sync::open_upload_content(file);
                    if (c) got = c->sha256;
                });
                same = same && got == expected;
                return s;
            },
            baseline, upload);
    fs::remove_all(dir);
    if (!ok || !same) {
        std::fprintf(stderr, "a digest differs from OpenSSL's\n");
        return 1;
    }
    const std::string m = std::to_string(mib) + " MiB";
    wl::bench::print_pairs("sha256_file " + m, "EVP, 1 MiB reads", whole);
    wl::bench::print_pairs("open_upload_content " + m, "EVP, 1 MiB reads", upload);
    return 0;
}
