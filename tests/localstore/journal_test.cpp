// The record's journal: every saved change survives a crash at any point, a torn last line
// costs only its own change, and the bytes written grow with the number of saves, not with
// its square.
#include "localfiles/local.h"
#include "localfiles/operations.h"
#include "localstore/record.h"
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <tuple>

using namespace wl::localstore;
using namespace wl::test;

namespace {

// What the sync engine relies on in an entry: where the file is and which version it holds.
using Summary = std::map<std::string, std::tuple<std::string, std::string, std::string, Keep>>;
Summary summary(const Manifest& m) {
    Summary out;
    for (const auto& [id, e] : m.entries) out[id] = {e.rel, e.version, e.sha, e.keep};
    return out;
}

void add_file(LocalStore& s, const std::string& id, const std::string& rel, const std::string& content) {
    write(s.root / rel, content);
    ASSERT_TRUE(record_entry(s, id, rel, "v1-" + id, read_stamp(s.root / rel), "o", "", ""));
}

// A folder whose record file holds a and b, with no journal.
struct SeededRecord {
    TempDir tmp;
    fs::path root = tmp.path() / "root";
    SeededRecord() {
        auto s = open_store(root).value();
        add_file(s, "a", "W/a.txt", "alpha");
        add_file(s, "b", "W/b.txt", "beta");
        EXPECT_TRUE(flush_record(s));
        EXPECT_FALSE(fs::exists(journal_path(root)));
    }
};

// The changes of the crash scenarios, each saved on its own: a new entry, a new version
// of a and the removal of b; then the journal is folded.
void three_changes_then_fold(LocalStore& s) {
    add_file(s, "c", "W/c.txt", "gamma");
    (void)mark_synced(s, "a", "v2-a", sha256_hex("alpha"));
    (void)forget_entry(s, "b");
    (void)flush_record(s);
}

Summary expected_after(int changes) {
    Summary m;
    m["a"] = {"W/a.txt", changes >= 2 ? "v2-a" : "v1-a", sha256_hex("alpha"), Keep::opened};
    if (changes < 3) m["b"] = {"W/b.txt", "v1-b", sha256_hex("beta"), Keep::opened};
    if (changes >= 1) m["c"] = {"W/c.txt", "v1-c", sha256_hex("gamma"), Keep::opened};
    return m;
}

const char* g_die_at = nullptr;
int die_here(std::string_view where) {
    if (g_die_at && where == g_die_at) ::_exit(7);
    return 0;
}

// Runs `script` on a store opened at `root` in a child that ends itself at the first
// time it reaches `point`; the child's exit status (7: it died there).
int run_child_until(const fs::path& root, const char* point, const std::function<void(LocalStore&)>& script) {
    pid_t pid = ::fork();
    if (pid == 0) {
        g_die_at = point;
        set_checkpoint_hook(die_here);
        auto s = open_store(root);
        if (s) script(*s);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Bytes written to the record file and the journal while it lives.
struct ByteCounter {
    static inline fs::path root;
    static inline std::uint64_t record = 0, journal = 0, journal_before = 0;
    explicit ByteCounter(fs::path r) {
        root = std::move(r);
        record = journal = journal_before = 0;
        set_checkpoint_hook(&ByteCounter::hook);
    }
    ~ByteCounter() { set_checkpoint_hook(nullptr); }
    static std::uint64_t size_of(const fs::path& p) {
        std::error_code ec;
        auto n = fs::file_size(p, ec);
        return ec ? 0 : n;
    }
    static int hook(std::string_view where) {
        if (where == "manifest:before-rename") record += size_of(manifest_path(root).string() + ".tmp");
        if (where == "journal:before-append") journal_before = size_of(journal_path(root));
        if (where == "journal:after-append") journal += size_of(journal_path(root)) - journal_before;
        return 0;
    }
};

// The folding as a test asks for it. A small record is journaled like a large one here, so
// that the journal shows on a record of a few entries, and no idle fold comes meanwhile.
struct FoldingScale {
    JournalFolding saved = journal_folding();
    FoldingScale() {
        journal_folding().fold_each_below = 0;
        journal_folding().idle_fold = std::chrono::hours(1);
    }
    FoldingScale(std::chrono::milliseconds age, std::uint64_t bytes) : FoldingScale() {
        journal_folding().fold_age = age;
        journal_folding().fold_bytes = bytes;
    }
    ~FoldingScale() { journal_folding() = saved; }
};

}  // namespace

TEST(Journal, ReplaysEveryKindOfChangeAfterACrash) {
    FoldingScale journaled;
    SeededRecord sd;
    Manifest in_memory;
    {
        auto s = open_store(sd.root).value();
        // A name with a quote, a line break and a non-ASCII letter stays on one line.
        add_file(s, "q\"1", "W/odd \"name\"\nété.txt", "odd");
        ASSERT_TRUE(mark_synced(s, "a", "v2-a", sha256_hex("alpha")));
        ASSERT_TRUE(forget_entry(s, "b"));
        s.manifest.limit = 123456;  // goes with the next journaled entry
        add_file(s, "c", "W/c.txt", "gamma");
        in_memory = s.manifest;
        EXPECT_TRUE(fs::exists(journal_path(sd.root)));
        EXPECT_FALSE(read_manifest(slurp(manifest_path(sd.root)))->entries.contains("c"));
    }  // dropped without a fold, as a crash would
    EXPECT_EQ(read_durable_record(sd.root).value(), in_memory);
    auto s = open_store(sd.root).value();
    EXPECT_EQ(s.manifest, in_memory);
    // Opening folded it: the record file alone holds it, with no journal beside it.
    EXPECT_FALSE(fs::exists(journal_path(sd.root)));
    EXPECT_EQ(slurp(manifest_path(sd.root)), write_manifest(in_memory));
}

TEST(Journal, ATornLastLineCostsOnlyItsOwnChange) {
    FoldingScale journaled;
    struct Case {
        const char* why;
        std::function<void(const fs::path& journal)> damage;
        const char* version_of_a;  // the last change sets a's version
    };
    auto cut = [](std::uint64_t n) {
        return [n](const fs::path& j) { fs::resize_file(j, fs::file_size(j) - n); };
    };
    const Case cases[] = {
        {"its line feed missing", cut(1), "v1-a"},
        {"cut in its middle", cut(40), "v1-a"},
        {"a byte changed", [](const fs::path& j) {
             auto text = slurp(j);
             text[text.size() - 20] ^= 0x01;
             write(j, text);
         }, "v1-a"},
        {"a stray line after the last change", [](const fs::path& j) {
             write(j, slurp(j) + "0123456789abcdef S {}\n");
         }, "v2-a"},
        {"an empty line after it", [](const fs::path& j) { write(j, slurp(j) + "\n"); }, "v2-a"},
    };
    for (const auto& c : cases) {
        SeededRecord sd;
        {
            auto s = open_store(sd.root).value();
            add_file(s, "c", "W/c.txt", "gamma");
            ASSERT_TRUE(mark_synced(s, "a", "v2-a", sha256_hex("alpha")));
        }
        c.damage(journal_path(sd.root));
        {
            auto s = open_store(sd.root).value();
            EXPECT_TRUE(s.manifest.entries.contains("c")) << c.why;
            EXPECT_EQ(s.manifest.entries.at("a").version, c.version_of_a) << c.why;
            // Changes after the damaged line are not lost behind it.
            ASSERT_TRUE(mark_synced(s, "c", "v2-c", sha256_hex("gamma"))) << c.why;
        }
        EXPECT_EQ(open_store(sd.root).value().manifest.entries.at("c").version, "v2-c") << c.why;
    }
}

TEST(Journal, ACrashAtAnyStepKeepsEverySavedChange) {
    FoldingScale journaled;
    struct Case {
        const char* point;
        int durable_changes;  // changes whose save returned or was flushed before the crash
    };
    const Case cases[] = {
        {"journal:before-append", 0},      {"journal:after-append", 1}, {"fold:start", 3},
        {"manifest:before-rename", 3},     {"fold:before-journal-remove", 3}, {"fold:done", 3},
    };
    for (const auto& c : cases) {
        SeededRecord sd;
        ASSERT_EQ(run_child_until(sd.root, c.point, three_changes_then_fold), 7) << "never reached " << c.point;
        EXPECT_EQ(summary(read_durable_record(sd.root).value()), expected_after(c.durable_changes)) << c.point;
        {
            auto s = open_store(sd.root).value();
            EXPECT_EQ(summary(s.manifest), expected_after(c.durable_changes)) << c.point;
            EXPECT_FALSE(fs::exists(journal_path(sd.root))) << c.point;
            // The store goes on from there as from any other state.
            add_file(s, "d", "W/d.txt", "delta");
        }
        auto again = open_store(sd.root).value();
        EXPECT_TRUE(again.manifest.entries.contains("d")) << c.point;
        EXPECT_EQ(again.manifest.entries.size(), expected_after(c.durable_changes).size() + 1) << c.point;
    }
}

TEST(Journal, AFailedAppendKeepsItsChangesForTheNextSave) {
    FoldingScale journaled;
    SeededRecord sd;
    auto s = open_store(sd.root).value();
    set_checkpoint_hook([](std::string_view where) { return where == "journal:before-append" ? EIO : 0; });
    auto r = mark_synced(s, "a", "v2-a", sha256_hex("alpha"));
    set_checkpoint_hook(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Input/output error (os error 5)");
    EXPECT_EQ(read_durable_record(sd.root)->entries.at("a").version, "v1-a");
    ASSERT_TRUE(forget_entry(s, "b"));  // its save carries the change that failed too
    const auto on_disk = read_durable_record(sd.root).value();
    EXPECT_EQ(on_disk.entries.at("a").version, "v2-a");
    EXPECT_FALSE(on_disk.entries.contains("b"));
}

TEST(Journal, WhatStandsWhereTheStoreWritesItsFilesIsMovedAside) {
    enum class Kind { folder, pipe, link };
    struct Case {
        const char* why;
        fs::path (*where)(const fs::path& root);
        Kind kind;
    };
    auto temp = [](const fs::path& root) { return fs::path(manifest_path(root).string() + ".tmp"); };
    const Case cases[] = {
        {"a folder at the temporary record", temp, Kind::folder},
        {"a pipe at the temporary record", temp, Kind::pipe},
        {"a link at the temporary record", temp, Kind::link},
        {"a folder at the journal", journal_path, Kind::folder},
        {"a link at the journal", journal_path, Kind::link},
        // Made after the store was opened: opening reads a record file.
        {"a folder at the record", manifest_path, Kind::folder},
    };
    for (const auto& c : cases) {
        SeededRecord sd;
        const fs::path outside = sd.tmp.path() / "outside.txt";
        write(outside, "not the store's");
        const fs::path at = c.where(sd.root);
        {
            auto s = open_store(sd.root).value();
            fs::remove(at);
            if (c.kind == Kind::folder) write(at / "kept.txt", "a file of the user's");
            if (c.kind == Kind::pipe) {
                ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
            }
            if (c.kind == Kind::link) fs::create_symlink(outside, at);
            // Saves that start the journal, add to it and fold it.
            add_file(s, "c", "W/c.txt", "gamma");
            ASSERT_TRUE(mark_synced(s, "a", "v2-a", sha256_hex("alpha"))) << c.why;
            ASSERT_TRUE(forget_entry(s, "b")) << c.why;
            ASSERT_TRUE(flush_record(s)) << c.why;
            ASSERT_TRUE(mark_synced(s, "c", "v2-c", sha256_hex("gamma"))) << c.why;
        }
        Summary want = {{"a", {"W/a.txt", "v2-a", sha256_hex("alpha"), Keep::opened}},
                        {"c", {"W/c.txt", "v2-c", sha256_hex("gamma"), Keep::opened}}};
        EXPECT_EQ(summary(open_store(sd.root).value().manifest), want) << c.why;
        EXPECT_EQ(slurp(outside), "not the store's") << c.why;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(manifest_path(sd.root)))) << c.why;
        // Kept beside, whole.
        std::vector<std::string> aside;
        for (const auto& n : names_in(store_folder(sd.root)))
            if (n.starts_with(at.filename().string() + ".bad-")) aside.push_back(n);
        ASSERT_EQ(aside.size(), 1u) << c.why;
        const fs::path kept = store_folder(sd.root) / aside[0];
        switch (c.kind) {
        case Kind::folder: EXPECT_EQ(slurp(kept / "kept.txt"), "a file of the user's") << c.why; break;
        case Kind::pipe: EXPECT_TRUE(fs::is_fifo(fs::symlink_status(kept))) << c.why; break;
        case Kind::link: EXPECT_EQ(fs::read_symlink(kept), outside) << c.why; break;
        }
    }
}

TEST(Journal, FoldsWhenOldOrLargeOnFlushAndWhenTheStoreCloses) {
    {
        // Old: the next save folds.
        FoldingScale scale(std::chrono::milliseconds(0), 1 << 30);
        SeededRecord sd;
        auto s = open_store(sd.root).value();
        ASSERT_TRUE(mark_synced(s, "a", "v2-a", sha256_hex("alpha")));
        EXPECT_FALSE(fs::exists(journal_path(sd.root)));
        EXPECT_EQ(slurp(manifest_path(sd.root)), write_manifest(s.manifest));
    }
    {
        // Young and small: the record file is not written; a flush folds; a second one
        // finds nothing to do.
        FoldingScale scale(std::chrono::hours(1), 1 << 30);
        SeededRecord sd;
        auto s = open_store(sd.root).value();
        const auto before = slurp(manifest_path(sd.root));
        ASSERT_TRUE(mark_synced(s, "a", "v2-a", sha256_hex("alpha")));
        EXPECT_EQ(slurp(manifest_path(sd.root)), before);
        ASSERT_TRUE(flush_record(s));
        EXPECT_FALSE(fs::exists(journal_path(sd.root)));
        EXPECT_EQ(slurp(manifest_path(sd.root)), write_manifest(s.manifest));
        ByteCounter bytes(sd.root);
        ASSERT_TRUE(flush_record(s));
        EXPECT_EQ(bytes.record, 0u);
    }
    {
        // The store's managed state folds when it goes.
        FoldingScale journaled;
        SeededRecord sd;
        Manifest last;
        {
            wl::localfiles::Local local([&]() -> std::expected<fs::path, std::string> { return sd.root; });
            ASSERT_TRUE(wl::localfiles::with_store_forget_entry(local, "b"));
            EXPECT_TRUE(fs::exists(journal_path(sd.root)));
            last = read_durable_record(sd.root).value();
        }
        EXPECT_FALSE(fs::exists(journal_path(sd.root)));
        EXPECT_EQ(read_manifest(slurp(manifest_path(sd.root))).value(), last);
    }
}

TEST(Journal, BytesWrittenGrowWithTheSavesNotTheirSquare) {
    // Small fold sizes, so that a few hundred saves fold several times over.
    FoldingScale scale(std::chrono::hours(1), 2048);
    auto bytes_for = [](int n, std::uint64_t& final_size) {
        TempDir tmp;
        auto s = open_store(tmp.path() / "root").value();
        ByteCounter counter(s.root);
        for (int i = 0; i < n; ++i) {
            const std::string id = "id" + std::to_string(i);
            write(s.root / ("W/" + id), id);
            EXPECT_TRUE(record_entry(s, id, "W/" + id, "v1", read_stamp(s.root / ("W/" + id)), "o", "f", ""));
        }
        EXPECT_TRUE(flush_record(s));
        final_size = fs::file_size(manifest_path(s.root));
        return ByteCounter::record + ByteCounter::journal;
    };
    std::uint64_t small_final = 0, large_final = 0;
    const auto small = bytes_for(40, small_final);
    const auto large = bytes_for(160, large_final);
    // Four times the saves: about four times the bytes (a save of the whole record each
    // time would give sixteen), and a small multiple of the record itself.
    EXPECT_LT(large, small * 6) << small << " then " << large;
    EXPECT_LT(large, large_final * 8) << large << " for a record of " << large_final;
}

// Other programs read the record file. While it is small it holds each change as soon as
// the change's save returns; a large one takes its changes in the journal first, so that a
// save costs what changed.
TEST(Journal, ASmallRecordFileHoldsEachChangeAtOnce) {
    struct Step {
        const char* what;
        std::function<void(LocalStore&)> change;
    };
    const Step steps[] = {
        {"a new entry", [](LocalStore& s) { add_file(s, "c", "W/c.txt", "gamma"); }},
        {"a new version", [](LocalStore& s) { ASSERT_TRUE(mark_synced(s, "a", "v2-a", sha256_hex("alpha"))); }},
        {"the platform's version", [](LocalStore& s) {
             ASSERT_TRUE(update_entry_version(s, "c", "v2-c", sha256_hex("gamma")));
         }},
        {"an online entry", [](LocalStore& s) {
             Meta m;
             m.id = "o";
             m.name = "o.txt";
             m.workspace = "W";
             m.version = "v1-o";
             ASSERT_TRUE(add_online_entry(s, m, 4, 1'700'000'000, "u"));
         }},
        {"a removed entry", [](LocalStore& s) { ASSERT_TRUE(forget_entry(s, "b")); }},
        {"a new limit", [](LocalStore& s) {
             {
                 ChangeScope change(s);
                 s.manifest.limit = 600;
             }
             ASSERT_TRUE(save_manifest(s));
         }},
    };
    struct Size {
        const char* what;
        int extra_entries;  // beside a and b
        bool at_once;
    };
    const Size sizes[] = {{"a record of a few entries", 0, true}, {"a record of 1500 entries", 1500, false}};
    for (const auto& size : sizes) {
        SeededRecord sd;
        auto s = open_store(sd.root).value();
        s.hooks = std::make_shared<FakeHooks>();
        if (size.extra_entries > 0) {
            {
                ChangeScope change(s);
                for (int i = 0; i < size.extra_entries; ++i) {
                    const std::string id = "x" + std::to_string(i);
                    s.manifest.entries[id] = entry(id, "X/" + id + ".txt", sha256_hex(id), 2, 1'700'000'000);
                }
            }
            ASSERT_TRUE(save_manifest(s));
        }
        ASSERT_EQ(fs::file_size(manifest_path(sd.root)) < journal_folding().fold_each_below, size.at_once) << size.what;
        const std::string seeded = slurp(manifest_path(sd.root));
        for (const auto& step : steps) {
            SCOPED_TRACE(std::string(size.what) + ", " + step.what);
            step.change(s);
            if (size.at_once) {
                EXPECT_EQ(slurp(manifest_path(sd.root)), write_manifest(s.manifest));
                EXPECT_FALSE(fs::exists(journal_path(sd.root)));
            } else if (std::string_view(step.what) != "a new limit") {  // that one names no entry: written whole
                EXPECT_EQ(slurp(manifest_path(sd.root)), seeded);
            }
            EXPECT_EQ(read_durable_record(sd.root).value(), s.manifest);
        }
    }
}

// Whatever a journal found without a record file holds, the record file is there as soon as
// the store is open, and holds the record the store opened with.
TEST(Journal, AStoreOpenedWithOnlyAJournalWritesItsRecordFileAtOnce) {
    struct Case {
        const char* why;
        std::function<void(const fs::path& root)> leave;
        std::set<std::string> ids;  // the entries the store opens with
    };
    const Case cases[] = {
        {"the first changes of a new folder, journaled before any record file",
         [](const fs::path& root) {
             FoldingScale journaled;
             auto s = open_store(root).value();
             add_file(s, "a", "W/a.txt", "alpha");
             add_file(s, "b", "W/b.txt", "beta");
         },
         {"a", "b"}},
        {"a journal whose record file was removed since",
         [](const fs::path& root) {
             {
                 auto s = open_store(root).value();
                 add_file(s, "a", "W/a.txt", "alpha");
                 ASSERT_TRUE(flush_record(s));
                 FoldingScale journaled;
                 add_file(s, "b", "W/b.txt", "beta");
             }
             fs::remove(manifest_path(root));
         },
         {}},
        {"a journal torn in its first line",
         [](const fs::path& root) { write(journal_path(root), "0123456789abcdef B"); },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir tmp;
        const fs::path root = tmp.path() / "root";
        c.leave(root);
        ASSERT_FALSE(fs::exists(manifest_path(root)));
        ASSERT_TRUE(fs::exists(journal_path(root)));
        auto s = open_store(root).value();
        std::set<std::string> ids;
        for (const auto& [id, e] : s.manifest.entries) ids.insert(id);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(slurp(manifest_path(root)), write_manifest(s.manifest));
        EXPECT_FALSE(fs::exists(journal_path(root)));
    }
}

namespace {

// The batching as a test asks for it; the age long unless given.
struct BatchingScale {
    JournalBatching saved = journal_batching();
    explicit BatchingScale(std::size_t changes, std::chrono::milliseconds age = std::chrono::hours(1)) {
        journal_batching().changes = changes;
        journal_batching().age = age;
    }
    ~BatchingScale() { journal_batching() = saved; }
};

}  // namespace

// While flushes are batched, a save writes its line at once (a crash of the process loses
// none) and the disk is flushed once a batch is full, once the oldest waiting line is old,
// and when the batch ends.
TEST(Journal, BatchedSavesAreWrittenAtOnceAndFlushedByBatches) {
    struct Case {
        const char* why;
        std::size_t batch;
        std::chrono::milliseconds age;
        int saves;
        std::uint64_t waiting;  // lines unflushed after the saves
    };
    const Case cases[] = {
        {"a batch not yet full", 8, std::chrono::hours(1), 5, 5},
        {"the batch full at its last save", 8, std::chrono::hours(1), 8, 0},
        {"one past a full batch", 8, std::chrono::hours(1), 9, 1},
        {"each save finds the waiting line old", 64, std::chrono::milliseconds(0), 5, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FoldingScale folding;
        BatchingScale batching(c.batch, c.age);
        TempDir tmp;
        auto s = open_store(tmp.path() / "root").value();
        add_file(s, "first", "W/first.txt", "starts the journal");  // a new journal flushes at once
        ASSERT_TRUE(set_batch_flushes(s, true));
        for (int i = 0; i < c.saves; ++i) {
            const std::string id = "f" + std::to_string(i);
            add_file(s, id, "W/" + id + ".txt", "content " + id);
            // Whether flushed or not, the line is in the journal: a new process finds it.
            ASSERT_TRUE(read_durable_record(s.root).value().entries.contains(id)) << id;
        }
        EXPECT_EQ(s.journal.unflushed, c.waiting);
        ASSERT_TRUE(set_batch_flushes(s, false));
        EXPECT_EQ(s.journal.unflushed, 0u);
        EXPECT_EQ(read_durable_record(s.root).value().entries.size(), static_cast<std::size_t>(c.saves) + 1);
    }
}

// A process that dies in the middle of a batch, with lines written but not flushed, leaves
// every saved change to the next open; a small record is not folded at each batched save.
TEST(Journal, AProcessKilledInABatchKeepsEverySavedChange) {
    BatchingScale batching(64);
    SeededRecord seeded;
    const int died = run_child_until(seeded.root, "record:saved", [](LocalStore& s) {
        ASSERT_TRUE(set_batch_flushes(s, true));
        for (int i = 0; i < 10; ++i) {
            const std::string id = "n" + std::to_string(i);
            write(s.root / ("W/" + id + ".txt"), id);
            g_die_at = i == 9 ? "record:saved" : nullptr;
            ASSERT_TRUE(record_entry(s, id, "W/" + id + ".txt", "v1", read_stamp(s.root / ("W/" + id + ".txt")), "o", "", ""));
            ASSERT_TRUE(fs::exists(journal_path(s.root))) << "a batched save of a small record folded it";
        }
    });
    ASSERT_EQ(died, 7);
    auto s = open_store(seeded.root).value();
    EXPECT_EQ(s.manifest.entries.size(), 12u);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(s.manifest.entries.contains("n" + std::to_string(i))) << i;
}
