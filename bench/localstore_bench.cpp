// Figures of the store's hot paths next to a baseline measured in the same run:
//   record parse and save vs parsing the same bytes with the JSON library alone,
//   change detection of an unchanged folder vs a plain stat loop over the same files.
// Hashing has its own bench, sha256_bench.
#include "bench/bench_support.h"
#include "localstore/changes.h"
#include "localstore/hash.h"
#include "localstore/manifest.h"
#include "localstore/store.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace wl::localstore;
using wl::bench::best_of;
using wl::bench::peak_kib;

namespace {

void line(const std::string& what, double value, const char* base_name, double base) {
    std::printf("%-34s %9.4f s   %-22s %9.4f s   ratio %.2f\n", what.c_str(), value, base_name, base, value / base);
}

std::string rel_of(std::size_t i) {
    return "Work/Flow " + std::to_string(i / 100) + "/Item/file-" + std::to_string(i) + ".pdf";
}

Manifest make_manifest(std::size_t n) {
    Manifest m;
    for (std::size_t i = 0; i < n; ++i) {
        std::string id = "file_" + std::to_string(1000000 + i);
        m.entries[id] = Entry{id, rel_of(i), "v" + std::to_string(i), sha256_hex(id), 1000 + i,
                              1'700'000'000 + static_cast<std::int64_t>(i), Keep::opened, "org", "flow", "item"};
    }
    return m;
}

int g_record_writes = 0;
int count_record_writes(std::string_view where) {
    if (where == "manifest:before-rename") ++g_record_writes;
    return 0;
}

void bench_manifest(const fs::path& tmp, std::size_t n) {
    LocalStore s;
    s.root = tmp / ("manifest-" + std::to_string(n));
    fs::create_directories(store_folder(s.root));
    s.manifest = make_manifest(n);
    const std::string bytes = write_manifest(s.manifest);
    const int pairs = n >= 100000 ? 5 : 9;
    const auto lib = [&] {
        auto j = nlohmann::json::parse(bytes);
        if (j.empty()) std::abort();
    };
    const auto parse = wl::bench::alternated_pairs(pairs, [&] {
        if (!read_manifest(bytes)) std::abort();
    }, lib);
    // A save with nothing to record writes nothing, nor one of the bytes the record file holds
    // already: each of these changes one entry's time and writes the whole record (temporary
    // file, flush, rename), which the count of renames proves.
    set_checkpoint_hook(count_record_writes);
    g_record_writes = 0;
    const auto save = wl::bench::alternated_pairs(pairs, [&] {
        s.manifest.entries.begin()->second.mtime ^= 1;
        s.untracked = true;
        if (!save_manifest(s) || record_behind(s)) std::abort();
    }, lib);
    set_checkpoint_hook(nullptr);
    if (g_record_writes != pairs) std::abort();
    std::printf("%-34s %s\n", ("manifest parse " + std::to_string(n)).c_str(),
                wl::bench::pairs_text(parse, "json::parse:").c_str());
    std::printf("%-34s %s\n", ("manifest save (writes) " + std::to_string(n)).c_str(),
                wl::bench::pairs_text(save, "json::parse:").c_str());
}

void bench_changes(const fs::path& tmp, std::size_t n) {
    LocalStore s;
    s.root = tmp / ("changes-" + std::to_string(n));
    std::vector<fs::path> paths;
    paths.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string id = "f" + std::to_string(i);
        fs::path p = s.root / rel_of(i);
        if (i % 100 == 0) fs::create_directories(p.parent_path());
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        (void)!::write(fd, "x", 1);
        ::close(fd);
        auto st = file_stat(p).value();
        s.manifest.entries[id] = Entry{id, rel_of(i), "v", sha256_hex("x"), st.size, st.mtime, Keep::opened, "", "", ""};
        paths.push_back(std::move(p));
    }
    const int runs = 3;
    double loop = best_of(runs, [&] {
        std::uint64_t total = 0;
        struct stat st;
        for (const auto& p : paths)
            if (::stat(p.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
        if (total != n) std::abort();
    });
    double walk = best_of(runs, [&] {
        if (!local_changes(s).empty()) std::abort();
    });
    line("local_changes unchanged " + std::to_string(n), walk, "stat loop", loop);
}

}  // namespace

int main() {
    fs::path tmp = fs::temp_directory_path() / ("wl-localstore-bench-" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    for (std::size_t n : {1000u, 10000u, 100000u}) bench_manifest(tmp, n);
    for (std::size_t n : {1000u, 10000u, 100000u}) bench_changes(tmp, n);
    fs::remove_all(tmp);
}
