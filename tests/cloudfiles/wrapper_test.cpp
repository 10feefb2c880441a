/*
 * Checks the cloud files wrapper against real files in folders made for the tests, from reading
 * flags to serving content. Files take a path through the states the wrapper knows: plain,
 * placeholder, online only, filled again, and back to plain, with identity, size, time and pin
 * choice checked along the way. The connection test also opens files from a second program, so
 * that a fill is asked for from outside this process. The connection belongs to the process and
 * not to a folder object, so a test that connects must disconnect before its handlers go away.
 */
#include "cloudfiles/wrapper.h"

#include "fakes/child_process.h"
#include "platform/cloud_files_fixture.h"
#include "platform/security_id.h"
#include "sync/uploads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace cf = platform::cf;
using wl::test::fresh_folder;
using wl::test::read_file;
using wl::test::write_file;
using wl::cloudfiles::PlaceholderState;

namespace {

// Whole seconds only, the unit in which the wrapper is given times. For a file that is not there
// the check fails and the result is 0, since the struct starts zeroed.
std::int64_t mtime_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mtim.tv_sec;
}

TEST(PlaceholderState, FollowsTheStateFlagsAndTheAttributes) {
    // P and S are read from the state word, the others from the attributes.
    constexpr std::uint32_t P = 0x1, S = 0x8;
    // Either recall or offline is enough for online only, but just together with P: state 0x1 with
    // 0x400000 is dehydrated, state 0 with the same attribute is not. The two pin bits need no
    // placeholder and do not exclude each other.
    constexpr std::uint32_t recall = 0x400000, offline = 0x1000, pinned = 0x80000, unpinned = 0x100000;
    struct Case { std::uint32_t state, attributes; PlaceholderState want; };
    const Case cases[] = {
        {0, 0x80, {}},
        {P, 0x80, {.placeholder = true}},
        {P | S, 0x20, {.placeholder = true, .in_sync = true}},
        {S, 0, {.in_sync = true}},
        {P, recall, {.placeholder = true, .dehydrated = true}},
        {P | S, offline, {.placeholder = true, .in_sync = true, .dehydrated = true}},
        {0, recall | offline, {}},  // no placeholder, so not online only
        {0, pinned, {.pinned = true}},  // a plain file may carry a pin choice
        {P, recall | unpinned, {.placeholder = true, .dehydrated = true, .unpinned = true}},
        {P | S, pinned | unpinned | 0x10, {.placeholder = true, .in_sync = true, .pinned = true, .unpinned = true}},
        {0xFFFFFFFF, 0xFFFFFFFF, {true, true, true, true, true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wl::cloudfiles::placeholder_state_from(c.state, c.attributes), c.want)
            << std::hex << c.state << " " << c.attributes;
}

TEST(PlaceholderState, OfRealFiles) {
    const auto dir = fresh_folder("state");
    // A missing file reads as the all-false state, not as an error, so a caller cannot tell it
    // from a plain file by this alone.
    EXPECT_EQ(wl::cloudfiles::placeholder_state(dir / "missing"), PlaceholderState{});

    const auto plain = dir / "plain.txt";
    write_file(plain, "abc");
    EXPECT_EQ(wl::cloudfiles::placeholder_state(plain), PlaceholderState{});
    // The pin argument has three values: true pins, false marks as unpinned, and nullopt clears
    // both. Pinning a plain file does not make it a placeholder.
    ASSERT_TRUE(wl::cloudfiles::set_pin_state(plain, true));
    EXPECT_EQ(wl::cloudfiles::placeholder_state(plain), PlaceholderState{.pinned = true});

    // No content is handed over here: the 4096 bytes are only the size the file shows, which is
    // why it is in sync and dehydrated from the start.
    ASSERT_TRUE(wl::cloudfiles::create_placeholder(dir, "online.bin", "id-1", 4096, 1'700'000'000));
    EXPECT_EQ(wl::cloudfiles::placeholder_state(dir / "online.bin"),
              (PlaceholderState{.placeholder = true, .in_sync = true, .dehydrated = true}));
    EXPECT_EQ(mtime_of(dir / "online.bin"), 1'700'000'000);
    EXPECT_EQ(fs::file_size(dir / "online.bin"), 4096u);
    ASSERT_TRUE(wl::cloudfiles::set_pin_state(dir / "online.bin", false));
    EXPECT_TRUE(wl::cloudfiles::placeholder_state(dir / "online.bin").unpinned);
    ASSERT_TRUE(wl::cloudfiles::set_pin_state(dir / "online.bin", std::nullopt));
    EXPECT_FALSE(wl::cloudfiles::placeholder_state(dir / "online.bin").unpinned);

    // A taken name is refused with the system's own error text, not overwritten.
    auto dup = wl::cloudfiles::create_placeholder(dir, "online.bin", "id-2", 1, 0);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "File exists (os error 17)");
    EXPECT_EQ(wl::cloudfiles::set_pin_state(dir / "nope", true).error(), "No such file or directory (os error 2)");
}

TEST(PlaceholderIdentity, RoundTripsUpTo484Bytes) {
    const auto dir = fresh_folder("identity");
    struct Case { std::string identity; std::optional<std::string> read; };
    // 484 bytes is the longest identity that reads back. With 485 bytes both calls still succeed,
    // yet the identity reads as none, just like an empty one. Bytes that are not UTF-8 are
    // replaced one by one on reading, so the two bad bytes after "f" become two replacement
    // characters.
    const Case cases[] = {
        {"", std::nullopt},
        {"7", "7"},
        {std::string(484, 'a'), std::string(484, 'a')},
        {std::string(485, 'b'), std::nullopt},
        {"f\xff\xfe-1", "f\xEF\xBF\xBD\xEF\xBF\xBD-1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity.size());
        // Both ways a file gets its identity: converted from a plain file, or made new.
        const auto converted = dir / ("c" + std::to_string(n));
        write_file(converted, "content");
        ASSERT_TRUE(wl::cloudfiles::mark_in_sync(converted, c.identity));
        EXPECT_EQ(wl::cloudfiles::placeholder_identity(converted), c.read);
        ASSERT_TRUE(wl::cloudfiles::create_placeholder(dir, "n" + std::to_string(n), c.identity, 1, 0));
        EXPECT_EQ(wl::cloudfiles::placeholder_identity(dir / ("n" + std::to_string(n))), c.read);
        ++n;
    }
    // Marking a placeholder in sync again keeps the identity it has.
    ASSERT_TRUE(wl::cloudfiles::mark_in_sync(dir / "c1", "other"));
    // c1 comes from the second row, whose identity is "7"; the "other" passed just above is
    // ignored.
    EXPECT_EQ(wl::cloudfiles::placeholder_identity(dir / "c1"), "7");
    EXPECT_EQ(wl::cloudfiles::placeholder_identity(dir / "missing"), std::nullopt);
    write_file(dir / "plain", "x");
    EXPECT_EQ(wl::cloudfiles::placeholder_identity(dir / "plain"), std::nullopt);
}

TEST(SyncRoot, RegistersUnderTheUsersIdWithTheProvidersPolicies) {
    // Without a user id the middle part falls back to S-0, so the id keeps its three parts.
    EXPECT_EQ(wl::cloudfiles::sync_root_id_for(""), "Weftlane!S-0!files");
    const auto folder = fresh_folder("Weftlane");
    auto id = wl::cloudfiles::register_sync_root(folder, "Weftlane", "/opt/weftlane-desktop,0", "0.10.7");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, "Weftlane!" + platform::current_user_sid() + "!files");
    // Again at the next start: the record is replaced, not added.
    ASSERT_EQ(wl::cloudfiles::register_sync_root(folder, "Weftlane", "/opt/weftlane-desktop,0", "0.10.8"), id);
    auto roots = cf::registered_sync_roots();
    ASSERT_EQ(roots.size(), 1u);
    // The record holds the resolved path, hence canonical. Version 0.10.8 is that of the second
    // call, which shows that the later registration won while the id stayed the same.
    EXPECT_EQ(roots[0], (cf::SyncRootInfo{*id, fs::canonical(folder), "Weftlane", "/opt/weftlane-desktop,0",
                                          "0.10.8", 2, 4, 2, 768, 0, 0, false}));
    ASSERT_TRUE(wl::cloudfiles::unregister_sync_root(*id));
    EXPECT_TRUE(cf::registered_sync_roots().empty());
    EXPECT_FALSE(wl::cloudfiles::register_sync_root(folder / "missing", "Weftlane", ",0", "1"));
}

TEST(Placeholders, UpdateDehydrateAndRevert) {
    const auto dir = fresh_folder("update");
    const auto file = dir / "doc.txt";
    const std::string content = "the content of the document";
    write_file(file, content);
    ASSERT_TRUE(wl::cloudfiles::mark_in_sync(file, "id-9"));

    // Without dehydrating: content and identity stay, the time moves.
    ASSERT_TRUE(wl::cloudfiles::update_placeholder(file, static_cast<std::int64_t>(content.size()), 1'600'000'000, false));
    // The size passed was the content's own 27 bytes, so only the time had something to change.
    EXPECT_EQ(read_file(file), content);
    EXPECT_EQ(wl::cloudfiles::placeholder_identity(file), "id-9");
    EXPECT_EQ(mtime_of(file), 1'600'000'000);
    EXPECT_EQ(wl::cloudfiles::placeholder_state(file), (PlaceholderState{.placeholder = true, .in_sync = true}));

    // A filled placeholder goes back to a plain file with its content.
    ASSERT_TRUE(wl::cloudfiles::revert_placeholder(file));
    EXPECT_EQ(wl::cloudfiles::placeholder_state(file), PlaceholderState{});
    EXPECT_EQ(read_file(file), content);
    EXPECT_EQ(wl::cloudfiles::placeholder_identity(file), std::nullopt);

    // Dehydrating through an update: online only, with the platform's size and time.
    ASSERT_TRUE(wl::cloudfiles::mark_in_sync(file, "id-9"));
    // The size comes from the call and not from the old content: a file of 27 bytes shows 5000
    // afterwards. It had to be marked again first, because the revert had dropped its identity.
    ASSERT_TRUE(wl::cloudfiles::update_placeholder(file, 5000, 1'700'000'000, true));
    EXPECT_TRUE(wl::cloudfiles::placeholder_state(file).dehydrated);
    EXPECT_EQ(fs::file_size(file), 5000u);
    EXPECT_EQ(mtime_of(file), 1'700'000'000);
    EXPECT_EQ(wl::cloudfiles::placeholder_identity(file), "id-9");
    // An online-only file has no content to leave behind as a plain file, so the revert is
    // refused.
    EXPECT_EQ(wl::cloudfiles::revert_placeholder(file).error(), cf::cf_error_text(cf::kErrorInvalidRequest));

    // dehydrate_placeholder empties a filled one and keeps what it was.
    const auto other = dir / "other.txt";
    write_file(other, content);
    ASSERT_TRUE(wl::cloudfiles::mark_in_sync(other, "id-10"));
    ASSERT_TRUE(wl::cloudfiles::dehydrate_placeholder(other));
    EXPECT_TRUE(wl::cloudfiles::placeholder_state(other).dehydrated);
    EXPECT_EQ(fs::file_size(other), content.size());
    // The size still reads 27, but there are no bytes behind it, and opening for reading fails.
    EXPECT_FALSE(cf::open_for_reading(other));
    EXPECT_EQ(wl::cloudfiles::dehydrate_placeholder(dir / "nope").error(), "No such file or directory (os error 2)");
}

TEST(Placeholders, AnOnlineOnlyFileIsNeverUploadContent) {
    const auto dir = fresh_folder("upload");
    ASSERT_TRUE(wl::cloudfiles::create_placeholder(dir, "online.bin", "id", 1 << 20, 0));
    // The file shows a size of 1 MiB, so size alone would let it pass as content. The refusal must
    // come at the open, before anything is read for an upload.
    auto refused = wl::sync::open_upload_content(dir / "online.bin");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "No data available (os error 61)");
    write_file(dir / "local.txt", "abc");
    ASSERT_TRUE(wl::cloudfiles::mark_in_sync(dir / "local.txt", "id-2"));
    // Being a placeholder is no obstacle; only missing content is. This one was made from a local
    // file and is still filled.
    auto taken = wl::sync::open_upload_content(dir / "local.txt");
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->size, 3u);
}

// What the file manager's "open" gives back: the exit code and the error text of cf-shell.
std::pair<int, std::string> open_in_file_manager(const fs::path& file) {
    // WL_BUILD_DIR must be set and name the folder that holds cf-shell.
    const std::string shell = std::string(std::getenv("WL_BUILD_DIR")) + "/cf-shell";
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    std::string error;
    // The write end of the pipe becomes the child's stderr. If the start itself fails, its reason
    // lands in the same string.
    pid_t pid = fakes::spawn_tied({shell, "open", file.string()}, {{p[1], 2}}, &error);
    // The parent's copy of the write end must go before reading, or the loop below would never see
    // the end of the pipe.
    close(p[1]);
    EXPECT_GT(pid, 0) << error;
    char buf[512];
    // Read to the end before waiting: a child that fills the pipe would otherwise block while the
    // parent waits for its exit.
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) error.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and gives -1, which matches neither 0 nor 1 in
    // the tests.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, error};
}

// Serves the identity over and over, `size` bytes in all, and counts its calls.
struct Serving {
    std::int64_t size;
    std::atomic<int> calls{0};
    // The function keeps a pointer to this object, so a Serving must outlive the connection it is
    // given to.
    wl::cloudfiles::FetchHandler handler() {
        return std::make_shared<const wl::cloudfiles::FetchFunction>(
            [this](std::string_view identity, const wl::cloudfiles::FetchSink& sink) -> std::expected<std::uint64_t, std::string> {
                ++calls;
                std::string body;
                while (static_cast<std::int64_t>(body.size()) < size) body += identity;
                // Whole repeats overshoot and are cut. For "id-a.bin", 8 bytes, and a size of
                // 3145745 it takes 393219 repeats, 3145752 bytes, of which the last 7 go. The
                // identity must not be empty when size is above 0, or the loop would not end.
                body.resize(static_cast<std::size_t>(size));
                if (!sink(body)) return std::unexpected("stopped");
                return body.size();
            });
    }
};

// Must build its bytes exactly as Serving does. As the identity is the pattern, content served for
// the wrong file would not compare equal.
std::string expected_content(std::string_view identity, std::int64_t size) {
    std::string body;
    while (static_cast<std::int64_t>(body.size()) < size) body += identity;
    body.resize(static_cast<std::size_t>(size));
    return body;
}

TEST(SyncRoot, TheFirstConnectionServesUntilItEnds) {
    const auto folder = fs::canonical(fresh_folder("Connected"));
    ASSERT_TRUE(wl::cloudfiles::register_sync_root(folder, "Weftlane", ",0", "1"));
    // Three whole MiB and 17 bytes, so the content does not end on a MiB boundary, though the
    // handler gives it in a single run.
    constexpr std::int64_t size = 3 * 1024 * 1024 + 17;
    Serving first{size}, second{size};
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"})
        ASSERT_TRUE(wl::cloudfiles::create_placeholder(folder, name, std::string("id-") + name, size, 1'650'000'000));

    ASSERT_TRUE(wl::cloudfiles::connect_sync_root(folder, first.handler()));
    ASSERT_TRUE(wl::cloudfiles::connect_sync_root(folder, second.handler()));  // changes nothing
    // Two ways to a fill, an open by another program and a direct request from this process. Both
    // must reach the first handler, which makes two calls.
    auto [code, text] = open_in_file_manager(folder / "a.bin");
    EXPECT_EQ(code, 0) << text;
    ASSERT_TRUE(wl::cloudfiles::hydrate_placeholder(folder / "b.bin"));
    EXPECT_EQ(first.calls, 2);
    EXPECT_EQ(second.calls, 0);
    for (const char* name : {"a.bin", "b.bin"}) {
        EXPECT_TRUE(read_file(folder / name) == expected_content(std::string("id-") + name, size)) << name;
        // Filling clears dehydrated and leaves the file in sync, and the time stays the one given
        // at creation rather than that of the fill.
        EXPECT_EQ(wl::cloudfiles::placeholder_state(folder / name), (PlaceholderState{.placeholder = true, .in_sync = true}));
        EXPECT_EQ(mtime_of(folder / name), 1'650'000'000);
    }

    wl::cloudfiles::disconnect_sync_root();
    wl::cloudfiles::disconnect_sync_root();  // not connected: nothing
    // c.bin has not been filled yet, so its open needs a provider. a.bin or b.bin would prove
    // nothing here, as their content is already on disk.
    auto [gone, why] = open_in_file_manager(folder / "c.bin");
    EXPECT_EQ(gone, 1);
    EXPECT_NE(why.find(cf::cf_error_text(cf::kErrorProviderNotRunning)), std::string::npos) << why;
    EXPECT_TRUE(wl::cloudfiles::placeholder_state(folder / "c.bin").dehydrated);

    // A new connection brings its own handler.
    ASSERT_TRUE(wl::cloudfiles::connect_sync_root(folder, second.handler()));
    // d.bin is still online only, so this fill has to call the handler; the count of 1 also shows
    // that the ignored connection never used it.
    ASSERT_TRUE(wl::cloudfiles::hydrate_placeholder(folder / "d.bin"));
    EXPECT_EQ(second.calls, 1);
    // Ends the connection while both Serving objects still exist, since the handler points into
    // one of them.
    wl::cloudfiles::disconnect_sync_root();
}

}  // namespace
