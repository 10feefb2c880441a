// Keep modes of a whole place: setting a place of n entries to always or opened, and freeing
// it, each next to one save of the same record that writes it whole, measured in the same
// run. Both write the record once, however many entries they change; the save count is
// printed beside the figure.
#include "bench/bench_support.h"
#include "localstore/hash.h"
#include "localstore/keep.h"
#include "localstore/manifest.h"
#include "localstore/store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace wl::localstore;
namespace bench = wl::bench;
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

// A save with nothing to record writes nothing, nor one of the bytes the record file holds
// already: the baseline changes one entry's time and writes the whole record (temporary
// file, flush, rename).
void written_save(LocalStore& s) {
    s.manifest.entries.begin()->second.mtime ^= 1;
    s.untracked = true;
    if (!save_manifest(s) || record_behind(s)) std::abort();
}

}  // namespace

int main() {
    const fs::path tmp = fs::temp_directory_path() / ("wl-keep-bench-" + std::to_string(::getpid()));
    const std::size_t n = 10000;
    LocalStore s = make_store(tmp / "root", n);
    const PlaceSelection flow{std::nullopt, std::nullopt, "flow1", {"flow1"}};

    set_checkpoint_hook(count_saves);
    // Each run changes every entry of the place: always, then opened, and so on.
    Keep next = Keep::always;
    int most_saves = 0;
    const auto keep = bench::alternated_pairs(7, [&] {
        g_saves = 0;
        keep_flow(s, flow, next);
        most_saves = std::max(most_saves, g_saves);
        next = next == Keep::always ? Keep::opened : Keep::always;
    }, [&] { written_save(s); });
    std::printf("%-28s %6zu entries (%d whole-record writes at most)  %s\n", "keep place always/opened", n, most_saves,
                bench::pairs_text(keep, "one written save:").c_str());

    // Freeing deletes the files: once, next to the median of written saves around it.
    std::vector<double> saves;
    for (int i = 0; i < 3; ++i) saves.push_back(seconds_of([&] { written_save(s); }));
    g_saves = 0;
    const double freed = seconds_of([&] { keep_flow(s, flow, Keep::online); });
    const int freed_saves = g_saves;
    for (int i = 0; i < 2; ++i) saves.push_back(seconds_of([&] { written_save(s); }));
    const double one_save = bench::median_of(saves);
    std::printf("%-28s %6zu entries (%d whole-record writes)  %9.4f s   one written save: %9.4f s   ratio %.2f (median of 5 saves)\n",
                "free place (deletes files)", n, freed_saves, freed, one_save, freed / one_save);
    set_checkpoint_hook(nullptr);

    fs::remove_all(tmp);
}
