#include "platform/cloud_files.h"

#include "fakes/child_process.h"
#include "platform/cloud_files_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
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

constexpr std::size_t kMiB = 1024 * 1024;

std::string random_bytes(std::size_t n) {
    std::mt19937_64 gen(n);
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return s;
}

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
    item.metadata.basic = {t, t, t, t, cf::kAttributeNormal};
    item.metadata.file_size = size;
    item.identity = std::move(identity);
    item.flags = cf::kCreateMarkInSync;
    ASSERT_TRUE(cf::create_placeholders(dir, std::span(&item, 1)));
}

bool dehydrated(const fs::path& p) {
    auto a = cf::file_attributes(p);
    return a && (*a & cf::kAttributeRecallOnDataAccess);
}

// The file has no data anywhere (one hole): reading it could only give zeros. (Its blocks
// are not counted: the attributes may take one of their own.)
void expect_no_content(const fs::path& p, std::int64_t size) {
    auto st = stat_of(p);
    EXPECT_EQ(st.st_size, size) << p;
    int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(lseek(fd, 0, SEEK_DATA), -1);
    EXPECT_EQ(errno, ENXIO);
    close(fd);
    auto r = cf::open_for_reading(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "No data available (os error 61)");
}

std::string code(int c) { return "(os error " + std::to_string(c) + ")"; }

TEST(CloudFilesRegistrations, RoundTripReplaceOverlapAndRemove) {
    const auto a = fresh_folder("reg/a"), b = fresh_folder("reg/b"), inner = fresh_folder("reg/a/inner");
    cf::SyncRootInfo one{"one", a, "One", "/bin/one,0", "1.0", 2, 4, 2, 768, 0, 0, false};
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
    EXPECT_EQ(cf::registered_sync_roots(), (std::vector{two, one}));
    auto nested = cf::register_sync_root({"three", inner, "", "", "", 0, 0, 0, 0, 0, 0, false});
    ASSERT_FALSE(nested);
    EXPECT_NE(nested.error().find(code(cf::kErrorInvalidRequest)), std::string::npos);
    // The same folder under another id replaces the record.
    cf::SyncRootInfo renamed = two;
    renamed.id = "two!S-0";
    ASSERT_TRUE(cf::register_sync_root(renamed));
    EXPECT_EQ(cf::registered_sync_roots(), (std::vector{one, renamed}));
    ASSERT_TRUE(cf::register_sync_root(two));
    auto missing = cf::register_sync_root({"four", a / "nope", "", "", "", 0, 0, 0, 0, 0, 0, false});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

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
    EXPECT_EQ(cf::registered_sync_roots(), (std::vector{one}));
}

TEST(CloudFilesPlaceholders, ADehydratedFileKeepsItsSizeAndTimesAndHasNoContent) {
    const auto dir = fresh_folder("dehydrated");
    make_placeholder(dir, "new.bin", 3 * kMiB + 5, "id-1", 1'600'000'000);
    expect_no_content(dir / "new.bin", 3 * kMiB + 5);
    EXPECT_EQ(stat_of(dir / "new.bin").st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(*cf::placeholder_state(dir / "new.bin"), cf::kStatePlaceholder | cf::kStateInSync);

    // A plain file with content, made a placeholder and emptied.
    const auto plain = dir / "plain.txt";
    write_file(plain, random_bytes(200'000));
    struct timespec t[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, plain.c_str(), t, 0), 0);
    ASSERT_TRUE(cf::open_for_reading(plain));
    auto fd = cf::open_for_placeholder(plain);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(cf::convert_to_placeholder(fd->get(), "id-2", cf::kConvertMarkInSync));
    EXPECT_TRUE(cf::open_for_reading(plain)) << "a full placeholder reads as usual";
    ASSERT_TRUE(cf::dehydrate_placeholder(fd->get(), 0, -1));
    expect_no_content(plain, 200'000);
    EXPECT_EQ(stat_of(plain).st_mtim.tv_sec, 1'500'000'000);
    EXPECT_TRUE(dehydrated(plain));
    auto info = cf::placeholder_basic_info(fd->get(), 484);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->identity, "id-2");

    // An update of an online-only file takes the new size, which stays a hole.
    cf::FsMetadata md{{0, 0, cf::file_time_from_unix_seconds(1'700'000'000), 0, 0}, 7 * kMiB};
    ASSERT_TRUE(cf::update_placeholder(fd->get(), &md, std::nullopt, cf::kUpdateMarkInSync));
    expect_no_content(plain, 7 * kMiB);
    EXPECT_EQ(stat_of(plain).st_mtim.tv_sec, 1'700'000'000);
}

TEST(CloudFilesPlaceholders, CallsThatWouldLoseContentAreRefused) {
    const auto dir = fresh_folder("refused");
    const std::string content = "local changes not sent yet";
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
             cf::FsMetadata md{{}, 3};
             return cf::update_placeholder(fd, &md, std::nullopt, cf::kUpdateMarkInSync);
         },
         cf::kErrorInvalidRequest},
        {"in sync on a plain file", false, false,
         [](int fd) { return cf::set_in_sync_state(fd, cf::InSyncState::in_sync); }, cf::kErrorNotACloudFile},
        {"identity too long", false, false,
         [](int fd) { return cf::convert_to_placeholder(fd, std::string(4097, 'x'), 0); }, cf::kErrorInvalidParameter},
    };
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
        EXPECT_EQ(r.error(), cf::cf_error_text(c.error)) << c.what;
        EXPECT_EQ(read_file(p), content) << c.what;
    }
    // A dehydrated file cannot become a plain file of zeros.
    make_placeholder(dir, "online.bin", 10, "id");
    auto fd = cf::open_for_placeholder(dir / "online.bin");
    ASSERT_TRUE(fd);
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
    enum class Mode { whole, fail_after_first_piece, short_delivery, silent };
    std::string content;
    Mode mode = Mode::whole;
    std::mutex m;
    std::vector<cf::CallbackInfo> calls;
    std::vector<std::string> transfer_errors;
    std::vector<std::thread> workers;
    std::condition_variable called;

    ~Provider() { join(); }
    void join() {
        std::vector<std::thread> w;
        {
            std::lock_guard l(m);
            w.swap(workers);
        }
        for (auto& t : w) t.join();
    }

    void serve(const cf::CallbackInfo& info) {
        if (mode == Mode::silent) return;
        const std::string& body = content;
        const std::size_t end = mode == Mode::short_delivery ? body.size() / 2 : body.size();
        auto transfer = [&](std::uint32_t status, std::string_view bytes, std::size_t at) {
            return cf::execute_transfer(info.connection_key, info.transfer_key, info.request_key,
                                        {status, bytes, static_cast<std::int64_t>(at)});
        };
        for (std::size_t at = 0; at < end; at += kMiB) {
            if (mode == Mode::fail_after_first_piece && at > 0) {
                (void)transfer(cf::kStatusUnsuccessful, {}, at);
                return;
            }
            auto r = transfer(cf::kStatusSuccess, std::string_view(body).substr(at, std::min(kMiB, end - at)), at);
            if (!r) {
                std::lock_guard l(m);
                transfer_errors.push_back(r.error());
                (void)transfer(cf::kStatusUnsuccessful, {}, at);
                return;
            }
            // After the last piece the request may be over already; that report may fail.
            auto progress = cf::report_provider_progress(info.connection_key, info.transfer_key, info.file_size,
                                                         static_cast<std::int64_t>(at + kMiB));
            EXPECT_TRUE(progress || at + kMiB >= end);
        }
        if (body.empty()) {
            EXPECT_TRUE(transfer(cf::kStatusSuccess, {}, 0));
        }
    }
};

void fetch_data(const cf::CallbackInfo& info, const cf::FetchDataParameters&) {
    auto* p = static_cast<Provider*>(info.callback_context);
    std::lock_guard l(p->m);
    p->calls.push_back(info);
    p->workers.emplace_back([p, info] { p->serve(info); });
    p->called.notify_all();
}

struct Connected {
    cf::ConnectionKey key = 0;
    Connected(const fs::path& root, Provider& p) {
        auto k = cf::connect_sync_root(root, &fetch_data, &p, cf::kConnectRequireProcessInfo);
        EXPECT_TRUE(k) << (k ? "" : k.error());
        key = k.value_or(0);
    }
    ~Connected() { EXPECT_TRUE(cf::disconnect_sync_root(key)); }
};

fs::path registered_root(const std::string& name) {
    auto root = fresh_folder(name);
    EXPECT_TRUE(cf::register_sync_root({"root!" + name, root, "Root", "", "1", 2, 4, 2, 768, 0, 0, false}));
    return fs::canonical(root);
}

struct ShellRun {
    int exit_code = -1;
    std::string err;
};

// cf-shell running in the background; finish() collects how it ended.
struct ShellStarted {
    pid_t pid = -1;
    int err_fd = -1;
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
    const std::string shell = std::string(std::getenv("WL_BUILD_DIR")) + "/platform/cf-shell";
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    std::string error;
    pid_t pid = fakes::spawn_tied({shell, verb, file.string()}, {{p[1], 2}}, &error);
    close(p[1]);
    EXPECT_GT(pid, 0) << error;
    return {pid, p[0]};
}

ShellRun cf_shell(const std::string& verb, const fs::path& file) { return start_cf_shell(verb, file).finish(); }

TEST(CloudFilesHydration, OpenThroughTheStandInCommandIsServedByTheConnectedCallback) {
    const auto root = registered_root("hydrate");
    fs::create_directories(root / "sub");
    struct Case { std::string name; std::size_t size; bool from_this_process; };
    const Case cases[] = {
        {"empty.bin", 0, false}, {"one.bin", kMiB, false}, {"sub/two-and-a-half.bin", 5 * kMiB / 2, false},
        {"called.bin", kMiB + 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Provider provider;
        provider.content = random_bytes(c.size);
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
            provider.join();
        }
        EXPECT_TRUE(provider.transfer_errors.empty());
        ASSERT_EQ(provider.calls.size(), 1u);
        EXPECT_EQ(provider.calls[0].file_identity, "id:" + c.name);
        EXPECT_EQ(provider.calls[0].file_size, static_cast<std::int64_t>(c.size));
        EXPECT_EQ(provider.calls[0].normalized_path, file);
        EXPECT_EQ(provider.calls[0].process_id == static_cast<std::uint32_t>(getpid()), c.from_this_process);
        EXPECT_TRUE(read_file(file) == provider.content);
        EXPECT_FALSE(dehydrated(file));
        EXPECT_TRUE(cf::open_for_reading(file));
        EXPECT_EQ(stat_of(file).st_mtim.tv_sec, 1'650'000'000);
        // A full file is not asked for again.
        EXPECT_EQ(cf_shell("open", file).exit_code, 0);
    }
}

TEST(CloudFilesHydration, AFailedFillLeavesTheFileOnlineOnly) {
    const auto root = registered_root("failures");
    cf::set_request_timeout(std::chrono::milliseconds(300));
    // The provider always has 2 MiB; "longer.bin" stands for less, so its last piece does
    // not fit.
    struct Case { const char* name; std::int64_t size; Provider::Mode mode; bool connected; int error; bool transfer_refused; };
    const Case cases[] = {
        {"fails.bin", 2 * kMiB, Provider::Mode::fail_after_first_piece, true, cf::kErrorUnsuccessful, false},
        {"short.bin", 2 * kMiB, Provider::Mode::short_delivery, true, cf::kErrorRequestTimeout, false},
        {"longer.bin", 3 * kMiB / 2, Provider::Mode::whole, true, cf::kErrorUnsuccessful, true},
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
        EXPECT_EQ(provider.transfer_errors.size(), c.transfer_refused ? 1u : 0u);
        EXPECT_TRUE(dehydrated(root / c.name));
        expect_no_content(root / c.name, c.size);
    }
    cf::set_request_timeout(std::chrono::seconds(60));
}

TEST(CloudFilesHydration, ADisconnectEndsTheRequestsItWasServing) {
    const auto root = registered_root("disconnect");
    make_placeholder(root, "waiting.bin", 1000, "id");
    Provider provider;
    provider.mode = Provider::Mode::silent;
    ShellStarted shell;
    {
        Connected conn(root, provider);
        shell = start_cf_shell("open", root / "waiting.bin");
        std::unique_lock l(provider.m);
        ASSERT_TRUE(provider.called.wait_for(l, std::chrono::seconds(20), [&] { return !provider.calls.empty(); }));
    }
    auto run = shell.finish();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find(cf::cf_error_text(cf::kErrorProviderTerminated)), std::string::npos) << run.err;
    EXPECT_TRUE(dehydrated(root / "waiting.bin"));
    // The request's keys are gone with it.
    const auto& info = provider.calls[0];
    EXPECT_FALSE(cf::execute_transfer(info.connection_key, info.transfer_key, info.request_key,
                                      {cf::kStatusSuccess, std::string(1000, 'x'), 0}));
    expect_no_content(root / "waiting.bin", 1000);
}

TEST(CloudFilesHydration, PinAndUnpinThroughTheStandInCommand) {
    const auto root = registered_root("pins");
    make_placeholder(root, "a.txt", 10, "id");
    const auto file = root / "a.txt";
    EXPECT_EQ(cf_shell("pin", file).exit_code, 0);
    EXPECT_EQ(*cf::file_attributes(file) & (cf::kAttributePinned | cf::kAttributeUnpinned), cf::kAttributePinned);
    EXPECT_EQ(cf_shell("unpin", file).exit_code, 0);
    EXPECT_EQ(*cf::file_attributes(file) & (cf::kAttributePinned | cf::kAttributeUnpinned), cf::kAttributeUnpinned);
    auto fd = cf::open_for_placeholder(file);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(cf::set_pin_state(fd->get(), cf::PinState::unspecified));
    EXPECT_EQ(*cf::file_attributes(file) & (cf::kAttributePinned | cf::kAttributeUnpinned), 0u);
    auto bad = cf_shell("open", root / "missing.txt");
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
    Connected again(root, provider);
    EXPECT_NE(again.key, 0);
}

}  // namespace
