#pragma once
// Small real folders for the store's tests, and an on-demand stand-in that records calls.
#include "localstore/hash.h"
#include "test_files.h"
#include "localstore/manifest.h"
#include "localstore/ondemand.h"
#include "localstore/put.h"
#include "localstore/record.h"
#include "localstore/store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace wl::test {

namespace fs = std::filesystem;

// A platform file of version v1 in Acme's Sales flow, as downloads describe it.
inline localstore::Meta sales_meta(std::string id, std::string name) {
    localstore::Meta m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.workspace = "Acme";
    m.flow = "Sales";
    m.version = "v1";
    return m;
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "wl-store-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string slurp(const fs::path& p) { return wl::test_support::read_file(p); }

inline void set_mtime(const fs::path& p, std::int64_t secs) {
    timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

inline std::int64_t mtime_of(const fs::path& p) {
    struct stat st;
    ::stat(p.c_str(), &st);
    return st.st_mtim.tv_sec;
}

// What an upload would have read of the file now: its digest, size and time to the nanosecond.
inline localstore::ReadStamp read_stamp(const fs::path& p) {
    struct stat st;
    ::stat(p.c_str(), &st);
    return {localstore::sha256_file(p).value_or(""), static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& d : fs::directory_iterator(dir, ec)) out.push_back(d.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct FakeHooks : localstore::OnDemandHooks {
    std::set<std::string> online;  // absolute paths that are online-only placeholders
    struct Mark {
        std::string path, identity;
        bool pinned;
    };
    std::vector<Mark> marks;
    std::vector<std::string> created;

    bool is_online_only(const fs::path& f) override { return online.contains(f.string()); }
    std::vector<std::string> filled;       // paths handed to fill
    std::optional<std::string> fill_fails;  // the error fill gives
    bool freed_after_fill = false;          // a fill that succeeds leaves the file online-only
    std::expected<void, std::string> fill(const fs::path& f) override {
        filled.push_back(f.string());
        if (fill_fails) return std::unexpected(*fill_fails);
        if (!freed_after_fill) online.erase(f.string());
        return {};
    }
    std::vector<std::string> freed;                     // paths handed to free_up_space
    std::optional<std::string> free_fails;               // the error free_up_space gives
    std::map<std::string, std::string> identities;       // path -> identity

    std::expected<void, std::string> free_up_space(const fs::path& f) override {
        freed.push_back(f.string());
        if (free_fails) return std::unexpected(*free_fails);
        return {};
    }
    std::optional<std::string> placeholder_identity(const fs::path& f) override {
        auto it = identities.find(f.string());
        if (it == identities.end()) return std::nullopt;
        return it->second;
    }
    void mark_local(const fs::path& f, std::string_view id, bool pinned) override {
        marks.push_back({f.string(), std::string(id), pinned});
    }
    std::expected<void, std::string> create_placeholder_at(const fs::path& root, std::string_view rel,
                                                           std::string_view, std::uint64_t size,
                                                           std::int64_t mtime) override {
        created.emplace_back(rel);
        auto p = root / std::string(rel);
        fs::create_directories(p.parent_path());
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return std::unexpected("create failed");
        (void)::ftruncate(fd, static_cast<off_t>(size));
        ::close(fd);
        set_mtime(p, mtime);
        return {};
    }
};

// The direct placeholder queries of on-demand files: states set by the test, reverts recorded.
struct FakePlaceholders : localstore::PlaceholderFiles {
    std::map<std::string, localstore::PlaceholderState> states;  // absolute path -> state
    std::vector<std::string> reverted;

    localstore::PlaceholderState placeholder_state(const fs::path& f) override {
        auto it = states.find(f.string());
        return it == states.end() ? localstore::PlaceholderState{} : it->second;
    }
    std::expected<void, std::string> revert_placeholder(const fs::path& f) override {
        reverted.push_back(f.string());
        return {};
    }
};

// Counts the record's saves while it lives (through the store's checkpoint).
class SaveCounter {
public:
    SaveCounter() {
        count() = 0;
        localstore::set_checkpoint_hook(&SaveCounter::hook);
    }
    ~SaveCounter() { localstore::set_checkpoint_hook(nullptr); }
    int saves() const { return count(); }

private:
    static int& count() {
        static int n = 0;
        return n;
    }
    static int hook(std::string_view where) {
        if (where == "record:saved") ++count();
        return 0;
    }
};

// Every save of the record fails with EIO while it lives, as on a failing disk (through the
// store's checkpoints before the journal's append and the record's fold).
class FailingSaves {
public:
    FailingSaves() { localstore::set_checkpoint_hook(&FailingSaves::hook); }
    ~FailingSaves() { localstore::set_checkpoint_hook(nullptr); }
    FailingSaves(const FailingSaves&) = delete;
    FailingSaves& operator=(const FailingSaves&) = delete;

private:
    static int hook(std::string_view where) {
        return where == "journal:before-append" || where == "fold:start" ? EIO : 0;
    }
};

inline localstore::Entry entry(std::string id, std::string rel, std::string sha = "", std::uint64_t size = 0,
                               std::int64_t mtime = 0, localstore::Keep keep = localstore::Keep::opened) {
    localstore::Entry e;
    e.id = id;
    e.rel = std::move(rel);
    e.version = "v-" + id;
    e.sha = std::move(sha);
    e.size = size;
    e.mtime = mtime;
    e.keep = keep;
    return e;
}

// A store entry that matches a real file: its digest, size and time are recorded.
inline localstore::Entry synced_file(localstore::LocalStore& s, std::string id, std::string rel,
                                     std::string_view content,
                                     localstore::Keep keep = localstore::Keep::opened) {
    auto p = s.root / rel;
    write(p, content);
    set_mtime(p, 1'700'000'000);
    auto e = entry(id, rel, localstore::sha256_hex(content), content.size(), 1'700'000'000, keep);
    s.manifest.entries[id] = e;
    localstore::note_changed(s, id);  // as a store operation would, so the next save writes it
    return e;
}
// A store opened on an empty folder of the test's own.
struct StoreFixture {
    TempDir tmp;
    localstore::LocalStore s = localstore::open_store(tmp.path() / "root").value();
    fs::path at(const std::string& rel) const { return s.root / rel; }
    const localstore::Entry& e(const std::string& id) const { return s.manifest.entries.at(id); }
    // What a crash now would leave: the record file with the journal's changes.
    localstore::Manifest on_disk() const { return localstore::read_durable_record(s.root).value(); }
};

// Makes the store take its folder for one whose file system folds case, as a FAT volume or a
// case-insensitive folder does: the tests cannot mount one, and the folders they make here
// keep case apart.
inline void as_case_folding(localstore::LocalStore& s) {
    s.folds_case = true;
    s.rels.stale = true;
}

}  // namespace wl::test
