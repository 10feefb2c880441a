// Keep modes of a whole place: setting a place of n entries to always, and freeing it, each
// next to one save of the same record measured in the same run. Both write the record once,
// however many entries they change; the save count is printed beside the figure.
#include "bench/bench_support.h"
#include "localstore/hash.h"
#include "localstore/keep.h"
#include "localstore/manifest.h"
#include "localstore/store.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace wl::localstore;
using wl::bench::best_of;
using wl::bench::seconds_of;

namespace {

int g_saves = 0;
int count_saves(std::string_view where) {
    if (where == "manifest:before-rename") ++g_saves;
    return 0;
}

std::string rel_of(std::size_t i) { return "Work/Flow/Item " + std::to_string(i / 500) + "/file-" + std::to_string(i) + ".txt"; }

// n entries of one flow with their files on disk, recorded as synced.
LocalStore make_store(const fs::path& root, std::size_t n) {
    LocalStore s = open_store(root).value();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string id = "file_" + std::to_string(1000000 + i);
        const fs::path p = root / rel_of(i);
        if (i % 500 == 0) fs::create_directories(p.parent_path());
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        (void)!::write(fd, "x", 1);
        ::close(fd);
        auto st = file_stat(p).value();
        s.manifest.entries[id] = Entry{id, rel_of(i), "v1", sha256_hex("x"), st.size, st.mtime, Keep::opened,
                                       "ws1", "flow1", ""};
    }
    if (!save_manifest(s)) std::abort();
    return s;
}

void report(const char* what, std::size_t n, double t, int saves, double one_save) {
    std::printf("%-28s %6zu entries %9.4f s  (%d save)   one manifest save %9.4f s   ratio %.2f\n", what, n, t,
                saves, one_save, t / one_save);
}

}  // namespace

int main() {
    const fs::path tmp = fs::temp_directory_path() / ("wl-keep-bench-" + std::to_string(::getpid()));
    const std::size_t n = 10000;
    LocalStore s = make_store(tmp / "root", n);
    const PlaceSelection flow{std::nullopt, std::nullopt, "flow1", {"flow1"}};

    const double one_save = best_of(5, [&] { (void)save_manifest(s); });

    set_checkpoint_hook(count_saves);
    g_saves = 0;
    const double keep = seconds_of([&] { keep_flow(s, flow, Keep::always); });
    report("keep place always", n, keep, g_saves, one_save);

    g_saves = 0;
    const double freed = seconds_of([&] { keep_flow(s, flow, Keep::online); });
    report("free place (deletes files)", n, freed, g_saves, one_save);
    set_checkpoint_hook(nullptr);

    fs::remove_all(tmp);
}
