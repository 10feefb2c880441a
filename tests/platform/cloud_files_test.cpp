/*
 * Exercises placeholder files from three sides: direct calls of the layer, a provider that serves
 * fills from this process, and ordinary programs reading and writing a connected root. A fill
 * request starts in cf-shell, in another program or in the test itself and reaches fetch_data,
 * which records it and starts a worker; the worker sends content back piece by piece under the
 * request's keys. The test then checks the file, its attributes and the recorded calls. A Provider
 * has to outlive the Connected that points to it. The request timeout is shared by the whole
 * program, so tests that shorten it set it back.
 */
#include "platform/cloud_files.h"

#include "fakes/child_process.h"
#include "platform/cloud_files_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <condition_variable>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
namespace cf = platform::cf;
using wl::test::fresh_folder;
using wl::test::read_file;
using wl::test::write_file;

namespace {

// Also the piece size in which Provider::serve sends content, so file sizes in the tests are
// chosen around its multiples.
constexpr std::size_t kMiB = 1024 * 1024;

// The length is the seed: the same size gives the same bytes in every run, and two files of equal
// size get equal content.
std::string random_bytes(std::size_t n) {
    std::mt19937_64 gen(n);
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        // Each number fills eight bytes and the last copy takes what is left: for kMiB + 1 bytes
        // the final step copies one byte.
        const std::uint64_t v = gen();
        std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return s;
}

// A failed stat is recorded and a zeroed struct returned, so the caller goes on. On a mounted root
// this sees what the filter shows; real_stat looks beneath it.
struct stat stat_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st;
}

// A placeholder without content, as the provider creates them.
void make_placeholder(const fs::path& dir, const std::string& name, std::int64_t size, std::string identity,
                      std::int64_t mtime = 1'700'000'000) {
    cf::PlaceholderCreateInfo item;
    item.relative_file_name = name;
    const auto t = cf::file_time_from_unix_seconds(mtime);
    // All four times get the same value, so a test can check the modification time against the one
    // number it passed.
    item.metadata.basic = {t, t, t, t, cf::kAttributeNormal};
    item.metadata.file_size = size;
    item.identity = std::move(identity);
    item.flags = cf::kCreateMarkInSync;
    // An ASSERT here leaves only this helper: the calling test is marked as failed but runs on
    // without the file.
    ASSERT_TRUE(cf::create_placeholders(dir, std::span(&item, 1)));
}

// Attributes that cannot be read also give false, so a false answer alone does not show that the
// file exists or is full.
bool dehydrated(const fs::path& p) {
    auto a = cf::file_attributes(p);
    return a && (*a & cf::kAttributeRecallOnDataAccess);
}

// The file has no data anywhere (one hole): reading it could only give zeros. (Its blocks
// are not counted: the attributes may take one of their own.)
void expect_no_content(const fs::path& p, std::int64_t size) {
    auto st = stat_of(p);
    EXPECT_EQ(st.st_size, size) << p;
    // Closed to everyone: only the layer's own handle opens it.
    EXPECT_EQ(st.st_mode & 0777, 0u) << p;
    {
        // The handle lives in its own block because the mode is checked again after it closes;
        // while it is open the owner has access.
        auto fd = cf::open_for_placeholder(p);
        ASSERT_TRUE(fd) << fd.error();
        // Cleared first so that ENXIO below can only come from this lseek, which reports it when
        // no data follows the offset.
        errno = 0;
        EXPECT_EQ(lseek(fd->get(), 0, SEEK_DATA), -1);
        EXPECT_EQ(errno, ENXIO);
    }
    EXPECT_EQ(stat_of(p).st_mode & 0777, 0u) << "the handle's grant ends with it";
    // Reading has to fail outright with ENODATA; a successful open would hand out zeros as if they
    // were content.
    auto r = cf::open_for_reading(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "No data available (os error 61)");
}

// The tail of an error text, for tests that search for the number and leave the wording before it
// open: code(2) gives "(os error 2)".
std::string code(int c) { return "(os error " + std::to_string(c) + ")"; }

TEST(CloudFilesRegistrations, RoundTripReplaceOverlapAndRemove) {
    // The names are initialised from left to right, so inner is made after the folder that holds
    // it.
    const auto a = fresh_folder("reg/a"), b = fresh_folder("reg/b"), inner = fresh_folder("reg/a/inner");
    cf::SyncRootInfo one{"one", a, "One", "/bin/one,0", "1.0", 2, 4, 2, 768, 0, 0, false};
    // The path ends in "/." and the name is not ASCII, so the round trip also covers path clean-up
    // and text encoding.
    cf::SyncRootInfo two{"two!S-1-5", b / ".", "Twö", "", "2", 1, 0, 1, 256, 1, 0, true};
    ASSERT_TRUE(cf::register_sync_root(one));
    ASSERT_TRUE(cf::register_sync_root(two));
    two.path = b;  // kept as the folder's real path
    EXPECT_EQ(cf::registered_sync_roots(), (std::vector{one, two}));
    ASSERT_TRUE(cf::registrations_file());
    EXPECT_TRUE(fs::exists(*cf::registrations_file()));

    // Registering an id again replaces its record; another id may not nest with a root.
    one.version = "1.1";
    ASSERT_TRUE(cf::register_sync_root(one));
    // Order counts in this comparison: the replaced record has moved behind the one that was not
    // touched.
    EXPECT_EQ(cf::registered_sync_roots(), (std::vector{two, one}));
    // inner lies within the folder of "one", so a new id for it would put one root inside another.
    auto nested = cf::register_sync_root({"three", inner, "", "", "", 0, 0, 0, 0, 0, 0, false});
    ASSERT_FALSE(nested);
    EXPECT_NE(nested.error().find(code(cf::kErrorInvalidRequest)), std::string::npos);
    // The same folder under another id replaces the record.
    cf::SyncRootInfo renamed = two;
    renamed.id = "two!S-0";
    ASSERT_TRUE(cf::register_sync_root(renamed));
    EXPECT_EQ(cf::registered_sync_roots(), (std::vector{one, renamed}));
    // Puts the first id back in the same way, so the checks below again deal with "one" and
    // "two!S-1-5".
    ASSERT_TRUE(cf::register_sync_root(two));
    // This folder would also lie inside a root, but the missing folder is what gets reported, not
    // the nesting.
    auto missing = cf::register_sync_root({"four", a / "nope", "", "", "", 0, 0, 0, 0, 0, 0, false});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    // x.txt is never created: the lookup works on the path, so a file that does not exist still
    // finds its root.
    EXPECT_EQ(cf::sync_root_of(inner / "x.txt")->id, "one");
    EXPECT_FALSE(cf::sync_root_of(fresh_folder("reg/ab") / "x.txt"));  // "ab" is not inside "a"

    ASSERT_TRUE(cf::unregister_sync_root("one"));
    EXPECT_EQ(cf::registered_sync_roots(), (std::vector{two}));
    auto again = cf::unregister_sync_root("one");
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find(code(cf::kErrorNotASyncRoot)), std::string::npos);

    // A file nobody can read is replaced by the next registration.
    write_file(*cf::registrations_file(), "{not json");
    EXPECT_TRUE(cf::registered_sync_roots().empty());
    ASSERT_TRUE(cf::register_sync_root(one));
    // Only the new record is there: "two!S-1-5", registered before the file was damaged, does not
    // come back.
    EXPECT_EQ(cf::registered_sync_roots(), (std::vector{one}));
}

TEST(CloudFilesPlaceholders, ADehydratedFileKeepsItsSizeAndTimesAndHasNoContent) {
    const auto dir = fresh_folder("dehydrated");
    // The odd five bytes, 3145733 in all, show that the size is kept exactly and not rounded to
    // blocks.
    make_placeholder(dir, "new.bin", 3 * kMiB + 5, "id-1", 1'600'000'000);
    expect_no_content(dir / "new.bin", 3 * kMiB + 5);
    EXPECT_EQ(stat_of(dir / "new.bin").st_mtim.tv_sec, 1'600'000'000);
    // Compares the whole state, so a further flag would fail the test as well.
    EXPECT_EQ(*cf::placeholder_state(dir / "new.bin"), cf::kStatePlaceholder | cf::kStateInSync);

    // A plain file with content, made a placeholder and emptied.
    const auto plain = dir / "plain.txt";
    write_file(plain, random_bytes(200'000));
    // An old time set before the conversion: if converting or emptying the file touched it, the
    // check further down would see the present time.
    struct timespec t[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, plain.c_str(), t, 0), 0);
    ASSERT_TRUE(cf::open_for_reading(plain));
    auto fd = cf::open_for_placeholder(plain);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(cf::convert_to_placeholder(fd->get(), "id-2", cf::kConvertMarkInSync));
    EXPECT_TRUE(cf::open_for_reading(plain)) << "a full placeholder reads as usual";
    // Offset 0 with length -1 covers the whole file. Marking it in sync during the conversion is
    // what allows this; the next test shows the refusal without it.
    ASSERT_TRUE(cf::dehydrate_placeholder(fd->get(), 0, -1));
    // Emptied, it is closed to every program: a handle opened before that no longer reaches
    // its attributes; a new one does, and opens it to its owner for as long as it lives.
    fd = cf::PlaceholderHandle();
    expect_no_content(plain, 200'000);
    EXPECT_EQ(stat_of(plain).st_mtim.tv_sec, 1'500'000'000);
    EXPECT_TRUE(dehydrated(plain));
    {
        auto again = cf::open_for_placeholder(plain);
        ASSERT_TRUE(again);
        // The identity was given at conversion and has to survive the emptying, since the provider
        // is handed it when it is asked for the content.
        auto info = cf::placeholder_basic_info(again->get(), 484);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->identity, "id-2");
        // An update of an online-only file takes the new size, which stays a hole.
        cf::FsMetadata md{{0, 0, cf::file_time_from_unix_seconds(1'700'000'000), 0, 0}, 7 * kMiB};
        ASSERT_TRUE(cf::update_placeholder(again->get(), &md, std::nullopt, cf::kUpdateMarkInSync));
    }
    expect_no_content(plain, 7 * kMiB);
    EXPECT_EQ(stat_of(plain).st_mtim.tv_sec, 1'700'000'000);
}

TEST(CloudFilesPlaceholders, CallsThatWouldLoseContentAreRefused) {
    const auto dir = fresh_folder("refused");
    const std::string content = "local changes not sent yet";
    // One refused call for each row. `placeholder` says whether the file is converted first, and
    // `in_sync` has a meaning only then; `error` is the code whose text must come back.
    struct Case {
        const char* what;
        bool placeholder, in_sync;
        std::function<std::expected<void, std::string>(int)> call;
        int error;
    };
    const Case cases[] = {
        {"dehydrate out of sync", true, false, [](int fd) { return cf::dehydrate_placeholder(fd, 0, -1); },
         cf::kErrorNotInSync},
        {"dehydrate a plain file", false, false, [](int fd) { return cf::dehydrate_placeholder(fd, 0, -1); },
         cf::kErrorNotACloudFile},
        {"new size for a full file", true, true,
         [](int fd) {
             // The file holds more than three bytes, so taking this size would cut content that
             // exists only here.
             cf::FsMetadata md{{}, 3};
             return cf::update_placeholder(fd, &md, std::nullopt, cf::kUpdateMarkInSync);
         },
         cf::kErrorInvalidRequest},
        {"in sync on a plain file", false, false,
         [](int fd) { return cf::set_in_sync_state(fd, cf::InSyncState::in_sync); }, cf::kErrorNotACloudFile},
        {"identity too long", false, false,
         [](int fd) { return cf::convert_to_placeholder(fd, std::string(4097, 'x'), 0); }, cf::kErrorInvalidParameter},
    };
    // Numbers the files f0 to f4 so each row starts from an untouched one; f0 is used again at the
    // end as the name already taken.
    int n = 0;
    for (const auto& c : cases) {
        const auto p = dir / ("f" + std::to_string(n++));
        write_file(p, content);
        auto fd = cf::open_for_placeholder(p);
        ASSERT_TRUE(fd);
        if (c.placeholder) {
            ASSERT_TRUE(cf::convert_to_placeholder(fd->get(), "id", c.in_sync ? cf::kConvertMarkInSync : 0));
        }
        auto r = c.call(fd->get());
        ASSERT_FALSE(r) << c.what;
        // Comparing the full text makes sure that the call was refused for the reason the row is
        // about and not for some earlier failure.
        EXPECT_EQ(r.error(), cf::cf_error_text(c.error)) << c.what;
        EXPECT_EQ(read_file(p), content) << c.what;
    }
    // A dehydrated file cannot become a plain file of zeros.
    make_placeholder(dir, "online.bin", 10, "id");
    auto fd = cf::open_for_placeholder(dir / "online.bin");
    ASSERT_TRUE(fd);
    // Reverting would leave a plain file of ten zero bytes that nothing marks as lacking its
    // content.
    EXPECT_EQ(cf::revert_placeholder(fd->get()).error(), cf::cf_error_text(cf::kErrorInvalidRequest));
    EXPECT_TRUE(dehydrated(dir / "online.bin"));
    // An existing name stays as it is.
    auto dup = cf::create_placeholders(dir, std::vector{cf::PlaceholderCreateInfo{"f0", {}, "id", 0}});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "File exists (os error 17)");
    EXPECT_EQ(read_file(dir / "f0"), content);
}

// ---- a provider in this process, asked by cf-shell in another ----

struct Provider {
    // What serve does with a request: send everything, report failure once one piece is delivered,
    // end after half the content, or never answer and leave the request open.
    enum class Mode { whole, fail_after_first_piece, short_delivery, silent };
    // Workers read content and mode without the lock, so both have to be set before the root is
    // connected.
    std::string content;
    Mode mode = Mode::whole;
    // Guards calls, transfer_errors and workers, which the callback and the workers change while
    // the test is running.
    std::mutex m;
    std::vector<cf::CallbackInfo> calls;
    // Holds only refusals of content pieces; a failure that serve itself reports is not entered
    // here.
    std::vector<std::string> transfer_errors;
    std::vector<std::thread> workers;
    std::condition_variable called;

    // Destroying a std::thread that is still joinable ends the program, so a test that returns
    // early must join here too.
    ~Provider() { join(); }
    // Takes the threads out under the lock and joins them without it: a worker may need the lock
    // to record an error, and waiting for it while holding the lock would never end. A second call
    // finds an empty list and returns at once.
    void join() {
        std::vector<std::thread> w;
        {
            std::lock_guard l(m);
            w.swap(workers);
        }
        for (auto& t : w) t.join();
    }

    // Runs on a worker thread. Content of 5/2 MiB goes out as pieces at 0, 1 and 2 MiB, the last
    // of half a MiB and alone flagged as last.
    void serve(const cf::CallbackInfo& info) {
        if (mode == Mode::silent) return;
        const std::string& body = content;
        // For 2 MiB of content a short delivery ends at 1 MiB, so its very first piece is flagged
        // as last although half the file is missing.
        const std::size_t end = mode == Mode::short_delivery ? body.size() / 2 : body.size();
        // The three keys tie a transfer to its request; status, bytes, offset and the last flag
        // are what change between calls.
        auto transfer = [&](std::uint32_t status, std::string_view bytes, std::size_t at, bool last) {
            return cf::execute_transfer(info.connection_key, info.transfer_key, info.request_key,
                                        {status, bytes, static_cast<std::int64_t>(at), last});
        };
        for (std::size_t at = 0; at < end; at += kMiB) {
            // The first piece has been accepted by now, so the failure arrives when the fill is
            // already half done.
            if (mode == Mode::fail_after_first_piece && at > 0) {
                (void)transfer(cf::kStatusUnsuccessful, {}, at, true);
                return;
            }
            const bool last = at + kMiB >= end;
            auto r = transfer(cf::kStatusSuccess, std::string_view(body).substr(at, std::min(kMiB, end - at)), at, last);
            // After a refusal the error is kept for the test and a failure is sent, so the one who
            // asked is not left waiting.
            if (!r) {
                std::lock_guard l(m);
                transfer_errors.push_back(r.error());
                (void)transfer(cf::kStatusUnsuccessful, {}, at, true);
                return;
            }
            // The last piece completes the request, so progress is reported only between pieces:
            // once for 2 MiB, at the 1 MiB mark.
            if (last) return;
            EXPECT_TRUE(cf::report_provider_progress(info.connection_key, info.transfer_key, info.file_size,
                                                     static_cast<std::int64_t>(at + kMiB)));
        }
        // Reached only with empty content, where the loop never runs: the request still needs one
        // transfer flagged as last to end.
        EXPECT_TRUE(transfer(cf::kStatusSuccess, {}, end, true));
    }
};

// Only records the request and returns; the transfers run on a thread of their own. The worker
// captures info by value because it goes on after this call has returned. Call and worker are
// added under one lock, so whoever sees the call can also join its worker.
void fetch_data(const cf::CallbackInfo& info, const cf::FetchDataParameters&) {
    auto* p = static_cast<Provider*>(info.callback_context);
    std::lock_guard l(p->m);
    p->calls.push_back(info);
    p->workers.emplace_back([p, info] { p->serve(info); });
    p->called.notify_all();
}

// Keeps a root connected for the length of a scope. Declare it after its Provider: it is then
// destroyed first, and no callback can arrive with a pointer to a dead Provider.
struct Connected {
    cf::ConnectionKey key = 0;
    Connected(const fs::path& root, Provider& p) {
        // Process information is requested because a test compares the caller's process id with
        // its own.
        auto k = cf::connect_sync_root(root, &fetch_data, &p, cf::kConnectRequireProcessInfo);
        EXPECT_TRUE(k) << (k ? "" : k.error());
        key = k.value_or(0);
    }
    ~Connected() { EXPECT_TRUE(cf::disconnect_sync_root(key)); }
};

fs::path registered_root(const std::string& name) {
    auto root = fresh_folder(name);
    EXPECT_TRUE(cf::register_sync_root({"root!" + name, root, "Root", "", "1", 2, 4, 2, 768, 0, 0, false}));
    // The canonical path is returned since tests compare paths built from it with the normalized
    // path in the callback.
    return fs::canonical(root);
}

struct ShellRun {
    // Stays -1 for a process that was ended by a signal and so has no exit code.
    int exit_code = -1;
    std::string err;
};

// cf-shell running in the background; finish() collects how it ended.
struct ShellStarted {
    pid_t pid = -1;
    int err_fd = -1;
    // Call it once for each start: it closes the pipe and reaps the child. It reads to the end of
    // the pipe before waiting, as a child blocked on a full pipe would never exit.
    ShellRun finish() {
        ShellRun run;
        char buf[512];
        for (ssize_t n; (n = read(err_fd, buf, sizeof buf)) > 0;) run.err.append(buf, static_cast<std::size_t>(n));
        close(err_fd);
        int status = 0;
        waitpid(pid, &status, 0);
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }
};

ShellStarted start_cf_shell(const std::string& verb, const fs::path& file) {
    // WL_BUILD_DIR has to be set to the folder that holds cf-shell.
    const std::string shell = std::string(std::getenv("WL_BUILD_DIR")) + "/cf-shell";
    int p[2];
    // Close-on-exec keeps the pipe's own descriptors out of the spawned program, which gets the
    // write end as its standard error.
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    std::string error;
    pid_t pid = fakes::spawn_tied({shell, verb, file.string()}, {{p[1], 2}}, &error);
    // While this copy of the write end stays open, finish() would never see the end of the pipe.
    close(p[1]);
    EXPECT_GT(pid, 0) << error;
    return {pid, p[0]};
}

ShellRun cf_shell(const std::string& verb, const fs::path& file) { return start_cf_shell(verb, file).finish(); }

TEST(CloudFilesHydration, OpenThroughTheStandInCommandIsServedByTheConnectedCallback) {
    const auto root = registered_root("hydrate");
    fs::create_directories(root / "sub");
    // `longer`: the platform's copy has grown since the placeholder was made; the file gets
    // all of it.
    struct Case { std::string name; std::size_t size; bool from_this_process; std::size_t longer = 0; };
    const Case cases[] = {
        {"empty.bin", 0, false}, {"one.bin", kMiB, false}, {"sub/two-and-a-half.bin", 5 * kMiB / 2, false},
        {"called.bin", kMiB + 1, true}, {"longer.bin", 3 * kMiB / 2, false, kMiB / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Provider provider;
        // For longer.bin this makes 2 MiB of content against a placeholder of 1.5 MiB, and the
        // full 2 MiB are expected in the file.
        provider.content = random_bytes(c.size + c.longer);
        const auto file = root / c.name;
        make_placeholder(file.parent_path(), file.filename(), static_cast<std::int64_t>(c.size), "id:" + c.name,
                         1'650'000'000);
        {
            Connected conn(root, provider);
            if (c.from_this_process) {
                auto fd = cf::open_for_placeholder(file);
                ASSERT_TRUE(fd);
                auto r = cf::hydrate_placeholder(fd->get(), 0, -1);
                EXPECT_TRUE(r) << (r ? "" : r.error());
            } else {
                auto run = cf_shell("open", file);
                EXPECT_EQ(run.exit_code, 0) << run.err;
            }
            // Joined while still connected, so every transfer is over before the disconnect and
            // the records can be read below without the lock.
            provider.join();
        }
        EXPECT_TRUE(provider.transfer_errors.empty());
        // Exactly one request for each file, however many pieces answer it; the empty file is
        // asked for too.
        ASSERT_EQ(provider.calls.size(), 1u);
        EXPECT_EQ(provider.calls[0].file_identity, "id:" + c.name);
        EXPECT_EQ(provider.calls[0].file_size, static_cast<std::int64_t>(c.size));
        EXPECT_EQ(provider.calls[0].normalized_path, file);
        // Both sides are booleans: the id must be ours when the test hydrates the file itself, and
        // must differ when cf-shell does.
        EXPECT_EQ(provider.calls[0].process_id == static_cast<std::uint32_t>(getpid()), c.from_this_process);
        // EXPECT_TRUE with == keeps megabytes of random bytes out of the failure message.
        EXPECT_TRUE(read_file(file) == provider.content);
        EXPECT_FALSE(dehydrated(file));
        EXPECT_TRUE(cf::open_for_reading(file));
        // Filling writes to the file, yet it must go on showing the time the placeholder was
        // given.
        EXPECT_EQ(stat_of(file).st_mtim.tv_sec, 1'650'000'000);
        // A full file is not asked for again.
        EXPECT_EQ(cf_shell("open", file).exit_code, 0);
    }
}

TEST(CloudFilesHydration, AFailedFillLeavesTheFileOnlineOnly) {
    const auto root = registered_root("failures");
    // Keeps the test short should a fill be left without an end; the setting is put back after the
    // loop.
    cf::set_request_timeout(std::chrono::milliseconds(300));
    struct Case { const char* name; std::int64_t size; Provider::Mode mode; bool connected; int error; bool transfer_refused; };
    const Case cases[] = {
        {"fails.bin", 2 * kMiB, Provider::Mode::fail_after_first_piece, true, cf::kErrorUnsuccessful, false},
        // Its last transfer ends before the placeholder's size: refused, and the fill fails at once.
        {"short.bin", 2 * kMiB, Provider::Mode::short_delivery, true, cf::kErrorUnsuccessful, true},
        {"nobody.bin", 2 * kMiB, Provider::Mode::whole, false, cf::kErrorProviderNotRunning, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Provider provider;
        provider.content = random_bytes(2 * kMiB);
        provider.mode = c.mode;
        make_placeholder(root, c.name, c.size, "id");
        ShellRun run;
        if (c.connected) {
            Connected conn(root, provider);
            run = cf_shell("open", root / c.name);
            provider.join();
        } else {
            run = cf_shell("open", root / c.name);
        }
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.err.find(cf::cf_error_text(c.error)), std::string::npos) << run.err;
        // Only the short delivery has a piece refused; in fails.bin the provider gives up by
        // itself, which serve does not record.
        EXPECT_EQ(provider.transfer_errors.size(), c.transfer_refused ? 1u : 0u);
        EXPECT_TRUE(dehydrated(root / c.name));
        // For fails.bin the first MiB had already been delivered: none of it may stay behind in
        // the file.
        expect_no_content(root / c.name, c.size);
    }
    cf::set_request_timeout(std::chrono::seconds(60));
}

TEST(CloudFilesHydration, ADisconnectEndsTheRequestsItWasServing) {
    const auto root = registered_root("disconnect");
    make_placeholder(root, "waiting.bin", 1000, "id");
    Provider provider;
    provider.mode = Provider::Mode::silent;
    // Declared outside the block so that its end can be collected after the disconnect.
    ShellStarted shell;
    {
        Connected conn(root, provider);
        shell = start_cf_shell("open", root / "waiting.bin");
        // The lock is taken after conn is made and so is released before the disconnect at the end
        // of the block.
        std::unique_lock l(provider.m);
        // Waits until the request has arrived; a disconnect before that would test a missing
        // provider instead of one that goes away. The predicate also covers a call that came
        // before the wait began.
        ASSERT_TRUE(provider.called.wait_for(l, std::chrono::seconds(20), [&] { return !provider.calls.empty(); }));
    }
    auto run = shell.finish();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find(cf::cf_error_text(cf::kErrorProviderTerminated)), std::string::npos) << run.err;
    EXPECT_TRUE(dehydrated(root / "waiting.bin"));
    // The request's keys are gone with it.
    const auto& info = provider.calls[0];
    // The 1000 bytes match the placeholder's size, so the length gives no reason for a refusal.
    EXPECT_FALSE(cf::execute_transfer(info.connection_key, info.transfer_key, info.request_key,
                                      {cf::kStatusSuccess, std::string(1000, 'x'), 0}));
    expect_no_content(root / "waiting.bin", 1000);
}

TEST(CloudFilesHydration, PinAndUnpinThroughTheStandInCommand) {
    const auto root = registered_root("pins");
    make_placeholder(root, "a.txt", 10, "id");
    const auto file = root / "a.txt";
    EXPECT_EQ(cf_shell("pin", file).exit_code, 0);
    // Masking both flags shows that setting one clears the other. No provider is connected here,
    // so pinning works without one.
    EXPECT_EQ(*cf::file_attributes(file) & (cf::kAttributePinned | cf::kAttributeUnpinned), cf::kAttributePinned);
    EXPECT_EQ(cf_shell("unpin", file).exit_code, 0);
    EXPECT_EQ(*cf::file_attributes(file) & (cf::kAttributePinned | cf::kAttributeUnpinned), cf::kAttributeUnpinned);
    auto fd = cf::open_for_placeholder(file);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(cf::set_pin_state(fd->get(), cf::PinState::unspecified));
    EXPECT_EQ(*cf::file_attributes(file) & (cf::kAttributePinned | cf::kAttributeUnpinned), 0u);
    auto bad = cf_shell("open", root / "missing.txt");
    // Exit code 1 means the operation failed, while 2, further down, answers a verb that cf-shell
    // does not know.
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("No such file or directory (os error 2)"), std::string::npos) << bad.err;
    EXPECT_EQ(cf_shell("eat", file).exit_code, 2);
}

TEST(CloudFilesHydration, OneProviderPerSyncRoot) {
    const auto root = registered_root("one-provider");
    Provider provider;
    auto unregistered = cf::connect_sync_root(fresh_folder("not-a-root"), &fetch_data, &provider, 0);
    ASSERT_FALSE(unregistered);
    EXPECT_EQ(unregistered.error(), cf::cf_error_text(cf::kErrorNotASyncRoot));
    {
        Connected first(root, provider);
        auto second = cf::connect_sync_root(root, &fetch_data, &provider, 0);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), cf::cf_error_text(cf::kErrorAlreadyConnected));
    }
    // The block above ended the first connection, which has to free the root for a new one.
    Connected again(root, provider);
    EXPECT_NE(again.key, 0);
}


// ---- the filter: what other programs see of a connected root ----

#define SKIP_WITHOUT_FUSE() \
    if (!wl::test::have_fuse()) GTEST_SKIP() << "no /dev/fuse on this machine: the filter cannot be mounted"

using wl::test::as_user;

// Looks at the file beneath the filter, where the closed mode of a placeholder can be seen;
// stat_of on the same path goes through the mount.
struct stat real_stat(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(lstat(cf::backing_path(p).c_str(), &st), 0) << p;
    return st;
}

TEST(CloudFilesFilter, OtherProgramsGetTheFilledContent) {
    SKIP_WITHOUT_FUSE();
    const auto root = registered_root("filter-read");
    const auto elsewhere = fresh_folder("filter-read-out");
    Provider provider;
    provider.content = random_bytes(5 * kMiB / 2);
    // Lies outside the root, so cmp has a reference that the filter has no part in.
    write_file(elsewhere / "expected.bin", provider.content);
    fs::create_directories(root / "sub");
    make_placeholder(root / "sub", "doc.bin", static_cast<std::int64_t>(provider.content.size()), "id-doc");
    make_placeholder(root, "copied.bin", static_cast<std::int64_t>(provider.content.size()), "id-copied");
    const auto doc = root / "sub" / "doc.bin", copied = root / "copied.bin";
    Connected conn(root, provider);
    ASSERT_TRUE(cf::filter_mounted(root));

    // Through the filter it looks like the file it stands for; beneath, it is closed to all.
    EXPECT_EQ(stat_of(doc).st_mode & 07777, 0644u);
    EXPECT_EQ(stat_of(doc).st_size, static_cast<off_t>(provider.content.size()));
    EXPECT_EQ(real_stat(doc).st_mode & 07777, 0u);

    auto compared = fakes::run_program(as_user({"cmp", doc.string(), (elsewhere / "expected.bin").string()}));
    EXPECT_EQ(compared.exit_code, 0) << compared.out << compared.err;
    // The same file a second time: cmp has already filled it, and the count of two requests below
    // allows no further one.
    auto cat = fakes::run_program(as_user({"cat", doc.string()}));
    EXPECT_EQ(cat.exit_code, 0) << cat.err;
    EXPECT_TRUE(cat.out == provider.content);
    auto cp = fakes::run_program(as_user({"cp", copied.string(), (elsewhere / "copy.bin").string()}));
    EXPECT_EQ(cp.exit_code, 0) << cp.err;
    EXPECT_TRUE(read_file(elsewhere / "copy.bin") == provider.content);
    provider.join();

    // One fill each, and the real files now hold the content with the permissions shown.
    EXPECT_EQ(provider.calls.size(), 2u);
    for (const auto& f : {doc, copied}) {
        EXPECT_FALSE(dehydrated(f)) << f;
        EXPECT_EQ(real_stat(f).st_mode & 07777, 0644u) << f;
        EXPECT_TRUE(read_file(cf::backing_path(f)) == provider.content) << f;
    }
    // cmp ran first, so the first request is the one for doc.bin in the subfolder.
    EXPECT_EQ(provider.calls[0].normalized_path.parent_path().filename(), "sub");
}

TEST(CloudFilesFilter, WritesMakeAChangedFileAndNeverMeetZeros) {
    SKIP_WITHOUT_FUSE();
    const auto root = registered_root("filter-write");
    Provider provider;
    provider.content = "platform copy\n";
    const auto size = static_cast<std::int64_t>(provider.content.size());
    for (const char* name : {"replaced.txt", "saved.txt", "appended.txt", "cut.txt", "kept.txt"})
        make_placeholder(root, name, size, std::string("id-") + name);
    Connected conn(root, provider);
    ASSERT_TRUE(cf::filter_mounted(root));
    const std::string dir = root.string();
    // Runs a script inside the root as a separate program, so its file operations pass through the
    // filter; a script that fails is reported with its error output.
    auto sh = [&](const std::string& script) {
        auto r = fakes::run_program(as_user({"sh", "-c", "cd '" + dir + "' && " + script}));
        EXPECT_EQ(r.exit_code, 0) << script << ": " << r.err;
    };
    // Truncating on open throws the old content away, so nothing has to be fetched; the same holds
    // for the rename on the next line.
    sh("printf 'my edit\\n' > replaced.txt");
    sh("printf 'saved\\n' > .saved.txt.tmp && mv .saved.txt.tmp saved.txt");
    // Appending keeps the old bytes, so they have to be there first; without a fill the new line
    // would follow a hole of zeros.
    sh("printf 'more\\n' >> appended.txt");
    // The first eight bytes of the content, "platform", must remain, so this cut needs a fill too.
    sh("truncate -s 8 cut.txt");
    sh("chmod 600 kept.txt");
    provider.join();

    struct Case { const char* name; std::string content; bool filled; };
    const Case cases[] = {
        {"replaced.txt", "my edit\n", false},
        {"saved.txt", "saved\n", false},
        {"appended.txt", "platform copy\nmore\n", true},
        {"cut.txt", "platform", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = root / c.name;
        EXPECT_EQ(read_file(f), c.content);
        EXPECT_FALSE(dehydrated(f));
        // A change the provider does not have yet: never in sync, so nothing frees it.
        auto state = cf::placeholder_state(f);
        ASSERT_TRUE(state);
        EXPECT_EQ(*state & cf::kStateInSync, 0u);
        bool asked = false;
        // The identity tells which file a request was for, so this finds out whether the provider
        // was asked for this one.
        for (const auto& call : provider.calls) asked = asked || call.file_identity == std::string("id-") + c.name;
        EXPECT_EQ(asked, c.filled);
    }
    // A new mode for an online-only file waits for its content; it stays closed until then.
    EXPECT_TRUE(dehydrated(root / "kept.txt"));
    // The filter already shows the new mode, while the real file beneath stays at 0.
    EXPECT_EQ(stat_of(root / "kept.txt").st_mode & 07777, 0600u);
    EXPECT_EQ(real_stat(root / "kept.txt").st_mode & 07777, 0u);
}

TEST(CloudFilesFilter, AFailedFillGivesTheReaderAnError) {
    SKIP_WITHOUT_FUSE();
    const auto root = registered_root("filter-fail");
    // The silent provider never answers, so this timeout is what ends the fill and lets cat
    // return.
    cf::set_request_timeout(std::chrono::milliseconds(500));
    Provider provider;
    provider.content = random_bytes(2 * kMiB);
    provider.mode = Provider::Mode::silent;
    make_placeholder(root, "silent.bin", static_cast<std::int64_t>(provider.content.size()), "id");
    {
        Connected conn(root, provider);
        auto cat = fakes::run_program(as_user({"cat", (root / "silent.bin").string()}));
        EXPECT_NE(cat.exit_code, 0);
        // Not a single byte may reach the reader before the error.
        EXPECT_TRUE(cat.out.empty());
        EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
        EXPECT_TRUE(dehydrated(root / "silent.bin"));
    }
    cf::set_request_timeout(std::chrono::seconds(60));
    // With the filter away, the placeholder's real file is what programs meet: closed.
    auto cat = fakes::run_program(as_user({"cat", (root / "silent.bin").string()}));
    EXPECT_NE(cat.exit_code, 0);
    EXPECT_TRUE(cat.out.empty());
    // The refusal now comes from the real file's mode, not from a failed fill as above.
    EXPECT_NE(cat.err.find("Permission denied"), std::string::npos) << cat.err;
}

TEST(CloudFilesFilter, AMountLeftByADeadProviderIsTakenAway) {
    SKIP_WITHOUT_FUSE();
    const auto root = registered_root("filter-stale");
    write_file(root / "plain.txt", "still here");
    // Through this pipe the child tells when its mount is up, so it is not killed too early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Provider provider;
        auto key = cf::connect_sync_root(root, &fetch_data, &provider, 0);
        // Sends 1 only when the connection was made and the filter is mounted; the parent stops
        // the test on 0.
        char ok = key && cf::filter_mounted(root) ? 1 : 0;
        (void)!write(ready[1], &ok, 1);
        // Holds the mount until the kill. The child must never return from here, or it would run
        // the rest of the tests a second time.
        pause();
        _exit(0);
    }
    // With its own write end open, the parent could never see the end of the pipe if the child
    // died without a word.
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 1);
    // Both die at once, as in a crash of the whole session: nothing unmounts.
    for (pid_t helper : wl::test::unmount_helpers_of(root)) kill(helper, SIGKILL);
    kill(child, SIGKILL);
    // Reaps the child and makes sure it is gone before the mount is looked at.
    waitpid(child, nullptr, 0);
    struct stat st{};
    ASSERT_NE(stat(root.c_str(), &st), 0);
    // ENOTCONN is how a FUSE mount answers once its server has died: the folder is there but
    // cannot be used.
    EXPECT_EQ(errno, ENOTCONN);

    Provider provider;
    // Connecting has to clear the dead mount away before it can put its own in the same place.
    Connected conn(root, provider);
    EXPECT_TRUE(cf::filter_mounted(root));
    EXPECT_EQ(read_file(root / "plain.txt"), "still here");
}

}  // namespace
