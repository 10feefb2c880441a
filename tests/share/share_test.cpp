/*
 * Tests the list of files waiting to be shared, from hand-over to reading. Adding a file yields a
 * page path when nothing was waiting and no value otherwise; taking the list leaves it unchanged,
 * while fetching a file's bytes removes its item if the read succeeds. The age limit is shared
 * state for the process, so the fixture sets and restores it around each test. Ids, repeated
 * checks of the file on disk, and locking during a slow read have tests of their own.
 */
#include "share/share.h"

#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

using namespace wl;
using namespace wl::test;
using namespace std::chrono_literals;

namespace {

// Raises the age limit to a minute so that a slow run does not drop waiting files, and puts the
// defaults back afterwards, because the timing outlives the test.
struct Fixture {
    Fixture() { share::timing().max_age = 60'000ms; }
    ~Fixture() { share::timing() = share::Timing{}; }

    fs::path file(const std::string& name, std::string_view bytes = "abc") {
        write(tmp.path() / name, bytes);
        return tmp.path() / name;
    }
    // The lookup passed along ignores its path and returns the given entry, so a test chooses what
    // the item is tied to.
    std::optional<std::string> add(std::string_view id, const fs::path& p,
                                   std::optional<std::string> entry = std::nullopt) {
        return share::add_shared_file(pending, id, p, [entry](const fs::path&) { return entry; });
    }
    // Gives the waiting ids in list order. Taking the list removes nothing, so this can be called
    // between steps.
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        const fw::Json listed = share::share_take(pending).value();
        for (const auto& f : listed) out.push_back(f["id"]);
        return out;
    }

    TempDir tmp;
    share::Pending pending;
};

std::string text_of(const fw::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(SharePage, ByIdOfTheCommandLine) {
    // "Chat" and "send" match no known id and fall back to the chat page, as the empty id does.
    // "studio" is the one that leads outside the share page.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"chat", "/dashboard/share?do=chat"}, {"mail", "/dashboard/share?do=mail"},
        {"item", "/dashboard/share?do=item"}, {"ask", "/dashboard/share?do=ask"},
        {"studio", "/dashboard/studio?pc=1"}, {"Chat", "/dashboard/share?do=chat"},
        {"send", "/dashboard/share?do=chat"}, {"", "/dashboard/share?do=chat"},
    };
    for (auto [id, page] : cases) EXPECT_EQ(share::share_page_path(id), page) << id;
}

TEST(ShareFile, ListsFilesAndOpensThePageForTheFirstOnly) {
    Fixture f;
    // The capital extension still has to give the PDF type below.
    EXPECT_EQ(f.add("mail", f.file("Report.PDF", "12345"), "e-7"), "/dashboard/share?do=mail");
    EXPECT_EQ(f.add("chat", f.file("raw.bin")), std::nullopt);  // files wait already: no second page
    EXPECT_EQ(f.add("chat", f.tmp.path() / "Report.PDF"), std::nullopt);  // the same path again adds nothing

    auto taken = share::share_take(f.pending);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->dump(),
              R"([{"id":"s1","name":"Report.PDF","size":5,"mime":"application/pdf","entry":"e-7"},)"
              R"({"id":"s2","name":"raw.bin","size":3,"mime":"application/octet-stream","entry":null}])");
    EXPECT_EQ(share::share_take(f.pending)->dump(), taken->dump());  // reading does not change the list
}

TEST(ShareFile, RefusesWhatIsNoRegularFileOfAtMost200MiB) {
    Fixture f;
    const fs::path exact = f.tmp.path() / "exact", over = f.tmp.path() / "over";
    write(exact, "");
    write(over, "");
    fs::resize_file(exact, share::kMaxShareBytes);  // sparse: no real 200 MiB written
    fs::resize_file(over, share::kMaxShareBytes + 1);
    fs::create_directories(f.tmp.path() / "folder");
    fs::create_symlink(f.file("target.txt"), f.tmp.path() / "link.txt");

    // This file is a single byte over the limit, while "exact" sits right on it and must be
    // accepted.
    EXPECT_EQ(f.add("chat", over), std::nullopt);
    EXPECT_EQ(f.add("chat", f.tmp.path() / "folder"), std::nullopt);
    EXPECT_EQ(f.add("chat", f.tmp.path() / "missing"), std::nullopt);
    EXPECT_TRUE(f.ids().empty());
    EXPECT_TRUE(f.add("chat", exact));
    // Here no value means that the link was added without a new page, not that it was refused; the
    // size of 2 below tells the two apart.
    EXPECT_EQ(f.add("chat", f.tmp.path() / "link.txt"), std::nullopt);
    auto taken = share::share_take(f.pending).value();
    ASSERT_EQ(taken.size(), 2u);
    // A link passes with its target's metadata and keeps its own name and path.
    EXPECT_EQ(taken[1]["name"], "link.txt");
    EXPECT_EQ(taken[1]["mime"], "text/plain");
}

TEST(ShareFile, OldItemsAreDroppedAndIdsNeverRepeatWhileWaiting) {
    Fixture f;
    share::timing().max_age = 50ms;
    f.add("chat", f.file("a"));
    std::this_thread::sleep_for(60ms);
    // The only waiting file is too old: dropped, and the new one opens the page again as "s1".
    EXPECT_EQ(f.add("item", f.file("b")), "/dashboard/share?do=item");
    EXPECT_EQ(f.ids(), std::vector<std::string>{"s1"});

    // Back to a minute, or "b" could expire before the id checks that follow.
    share::timing().max_age = 60'000ms;
    f.add("chat", f.file("c"));
    ASSERT_EQ(f.ids(), (std::vector<std::string>{"s1", "s2"}));
    // Reading s1 removes "b" and leaves "c" alone in the list with the id s2.
    ASSERT_TRUE(share::share_bytes(f.pending, "s1"));
    // One file is left, so the count gives "s2" again, which "c" still has: the next free id.
    f.add("chat", f.file("d", "dd"));
    EXPECT_EQ(f.ids(), (std::vector<std::string>{"s2", "s3"}));
    EXPECT_EQ(text_of(share::share_bytes(f.pending, "s2").value()), "abc");
    EXPECT_EQ(text_of(share::share_bytes(f.pending, "s3").value()), "dd");
}

TEST(ShareBytes, GivesTheBytesOnceThenGone) {
    Fixture f;
    // The explicit length keeps the zero byte and what follows it; without it the string would end
    // after "a".
    const std::string content("a\0b\xff", 4);
    f.add("chat", f.file("bin", content));
    auto first = share::share_bytes(f.pending, "s1");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(text_of(*first), content);
    EXPECT_EQ(share::share_bytes(f.pending, "s1").error(), "gone");
    // An id already used and one not given out get the same answer.
    EXPECT_EQ(share::share_bytes(f.pending, "s9").error(), "gone");
    EXPECT_TRUE(f.ids().empty());
}

TEST(ShareBytes, ChecksTheFileAgainAndKeepsTheItemOnFailure) {
    Fixture f;
    const fs::path p = f.file("grows", "x");
    const fs::path gone = f.file("deleted", "x");
    const fs::path swapped = f.file("swapped", "x");
    f.add("chat", p);
    f.add("chat", gone);
    f.add("chat", swapped);
    fs::resize_file(p, share::kMaxShareBytes + 1);  // grew past the limit after the hand-over
    fs::remove(gone);
    fs::remove(swapped);
    fs::create_directories(swapped);  // a folder now stands at the path

    // The size is checked anew at reading time, and each of the three files fails for its own
    // reason: grown, deleted, or replaced by a folder.
    EXPECT_EQ(share::share_bytes(f.pending, "s1").error(), "too big");
    EXPECT_EQ(share::share_bytes(f.pending, "s2").error(), "No such file or directory (os error 2)");
    EXPECT_EQ(share::share_bytes(f.pending, "s3").error(), "Is a directory (os error 21)");
    EXPECT_EQ(f.ids(), (std::vector<std::string>{"s1", "s2", "s3"}));  // the page may try again

    // Shrinking the file to two bytes makes the same id readable, which shows that the failed
    // attempt kept the item usable.
    fs::resize_file(p, 2);
    EXPECT_EQ(share::share_bytes(f.pending, "s1")->size(), 2u);
}

TEST(ShareBytes, TheListIsNotLockedWhileAFileIsRead) {
    Fixture f;
    const fs::path fifo = f.tmp.path() / "pipe";
    // The path must be a regular file when it is added, since a pipe would be refused; it is
    // swapped for the pipe afterwards.
    f.add("chat", f.file("pipe"));
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening the pipe waits for a writer: meanwhile the list must answer.
    std::thread reader([&] { EXPECT_EQ(share::share_bytes(f.pending, "s1").error(), "not a regular file"); });
    // Gives the reader time to reach the blocking open, so that the next calls really run during
    // the read.
    std::this_thread::sleep_for(50ms);
    // The 0 is a dummy result; what counts is that the list could be reached while the reader was
    // waiting.
    EXPECT_TRUE(f.pending.files.try_with([](std::vector<share::SharedFile>&) { return 0; }));
    EXPECT_EQ(f.add("chat", f.file("other")), std::nullopt);
    {
        std::ofstream writer(fifo);  // lets the open finish
    }
    reader.join();
    // The pipe was refused after opening, so s1 stays in the list beside the file added in the
    // meantime.
    EXPECT_EQ(f.ids(), (std::vector<std::string>{"s1", "s2"}));
}
