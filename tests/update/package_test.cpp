// The update package and its installer: what unpacking refuses (a table of hostile archives),
// and the installation in a prefix of the test's own, with stand-in clients that come up, fail
// or hang, an installer cut off by kill -9 at each step, and a prefix it may not write to.
#include "test_files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "update/package/installer.h"
#include "update/package/package_archive.h"

// POSIX leaves it to the program to declare this variable. The spawning code below reads it, so a
// child gets the test's own environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wl::test_support::read_file;

namespace {

// One archive member before it is encoded. The defaults let a hostile row name just what matters:
// {"/etc/evil", '0', "x"} is a regular file with mode 0644. The type is the tar type character:
// '0' file, '1' hard link, '2' symbolic link, '3' device, '5' folder, 'x' pax header.
struct TarEntry {
    TarEntry(std::string n, char t = '0', std::string d = {}, std::string l = {}, unsigned m = 0644)
        : name(std::move(n)), type(t), data(std::move(d)), link(std::move(l)), mode(m) {}
    std::string name;
    char type;
    std::string data;
    std::string link;
    unsigned mode;
};

// Writes zero-padded octal that fills the field, the last byte being the terminating NUL. Width 8
// and mode 0755 give "0000755" and a NUL. A value with more than width - 1 digits would be cut.
void put_octal(char* at, std::size_t width, unsigned long long v) {
    std::snprintf(at, width, "%0*llo", int(width - 1), v);
}

// Builds the archive by hand, so that a test can write members an ordinary tar tool would refuse
// or tidy up. Each member is a 512-byte header followed by its data padded to whole blocks. Names
// and links are cut at 99 characters, so a longer name needs a pax header before it.
std::string tar_bytes(const std::vector<TarEntry>& entries) {
    std::string out;
    for (const auto& e : entries) {
        char h[512] = {};
        std::snprintf(h, 100, "%s", e.name.c_str());
        put_octal(h + 100, 8, e.mode);
        put_octal(h + 108, 8, 0);
        put_octal(h + 116, 8, 0);
        put_octal(h + 124, 12, e.data.size());
        // The modification time is a constant, so the same entries give the same bytes on each
        // call.
        put_octal(h + 136, 12, 946684800);
        // The checksum is defined over the header with its own field read as eight spaces. They
        // have to be in place before the sum is taken, and the result then overwrites them.
        std::memset(h + 148, ' ', 8);
        h[156] = e.type;
        std::snprintf(h + 157, 100, "%s", e.link.c_str());
        std::memcpy(h + 257, "ustar", 6);
        std::memcpy(h + 263, "00", 2);
        unsigned sum = 0;
        // The bytes are summed as unsigned. As plain char, a byte above 127 could count as
        // negative and give another sum.
        for (unsigned char c : h) sum += c;
        // Six digits and a NUL take seven of the eight bytes. The last one keeps its space, which
        // is the customary form of this field.
        std::snprintf(h + 148, 8, "%06o", sum);
        out.append(h, 512);
        out += e.data;
        // The outer remainder keeps data that already fills its blocks from getting an extra one:
        // 5 bytes get 507 zeros, while 512 bytes get none.
        out.append((512 - e.data.size() % 512) % 512, '\0');
    }
    // Two zero blocks are the end marker of a tar archive. One test cuts exactly these 1024 bytes
    // off again.
    out.append(1024, '\0');
    return out;
}

// The assertions need a function returning void, and a failed one leaves this function but not the
// test that called it.
void write_gzip(const fs::path& file, const std::string& bytes) {
    gzFile f = gzopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(gzwrite(f, bytes.data(), unsigned(bytes.size())), int(bytes.size()));
    gzclose(f);
}

// The member a package has to begin with. Name and version go into the JSON unescaped, so they
// must hold no quotes or backslashes.
TarEntry description(const std::string& version, const std::string& name = "weftlane-desktop") {
    return {"weftlane-package.json", '0', "{\"name\":\"" + name + "\",\"version\":\"" + version + "\"}\n"};
}

// A stand-in client: it notes its version in the log, and (when `up`) makes the installer's
// file. "fail" ends at once with 3; "hang" never says anything.
std::string client_script(const std::string& version, const fs::path& log, const std::string& how = "up") {
    // The log path stands in single quotes for the shell, so it must not contain one itself.
    // Appending lets several clients share a log, whose order of lines is then the order in which
    // they started.
    std::string s = "#!/bin/sh\necho " + version + " >> '" + log.string() + "'\n";
    // The ready file is made only when the variable is set. Without it the client still logs its
    // version and ends with 0, so the same script serves for an old version that is started again.
    if (how == "up") s += "[ -n \"$WEFTLANE_UPDATE_READY\" ] && : > \"$WEFTLANE_UPDATE_READY\"\nexit 0\n";
    else if (how == "fail") s += "exit 3\n";
    else s += "exec sleep 30\n";
    // For "hang", exec replaces the shell with sleep, so a signal sent to the client's process id
    // reaches the sleeping process itself.
    return s;
}

// A complete package. Tests pick entries by position, so the order matters: 0 is the description,
// 1 the version folder, 2 the program, 3 a library and 4 a link to that library, relative to the
// version folder.
std::vector<TarEntry> package_of(const std::string& version, const fs::path& log, const std::string& how = "up") {
    return {description(version),
            {version + "/", '5', "", "", 0755},
            {version + "/weftlane-desktop", '0', client_script(version, log, how), "", 0755},
            {version + "/web-extensions/libext.so", '0', "ELF", "", 0644},
            {version + "/ext", '2', "", "web-extensions/libext.so", 0777}};
}

// Text without a newline comes back whole, because find then gives npos and substr takes
// everything.
std::string first_line_of(const std::string& text) { return text.substr(0, text.find('\n')); }

// Gives each archive a destination of its own and keeps that path in `into`, where a test looks at
// what came out. WL_TEST_ROOT must be set, since the path is built from it directly.
class Unpack : public ::testing::Test {
protected:
    fs::path root = fs::path(std::getenv("WL_TEST_ROOT")) / "unpack";
    void SetUp() override { fs::create_directories(root); }
    std::expected<wl::update::Unpacked, std::string> unpack(const std::string& tar, bool gzip = true) {
        // The counter is shared by the tests of this process, so no call unpacks into a folder
        // that an earlier call has filled.
        static int n = 0;
        fs::path archive = root / ("p" + std::to_string(++n) + ".tar.gz");
        if (gzip) write_gzip(archive, tar);
        else std::ofstream(archive, std::ios::binary) << tar;
        into = root / ("into" + std::to_string(n));
        fs::create_directories(into);
        return wl::update::unpack_package(archive, into);
    }
    fs::path into;
};

TEST_F(Unpack, TheVersionFolderComesOutWithItsProgramsAndLinks) {
    fs::path log = root / "log";
    // Each of these changes must still be accepted.
    auto entries = package_of("0.2.0", log);
    // What a writer may add: a leading "./", a set-id bit (dropped), a long name in a pax header.
    entries[2].mode = 04755;
    const std::string long_name = "0.2.0/" + std::string(150, 'n');
    const std::string record = " path=" + long_name + "\n";
    // A pax record begins with its own total length, digits included. Here " path=", the
    // 156-character name and the newline make 163, and three digits bring it to 166, which is
    // itself a three-digit number.
    entries.push_back({"./PaxHeaders/x", 'x', std::to_string(record.size() + 3) + record});
    // The pax header's path replaces this name, so the data must turn up under the long name.
    entries.push_back({"placeholder", '0', "long", "", 0644});
    entries.push_back({"./0.2.0/share/readme", '0', "hello", "", 0600});
    auto r = unpack(tar_bytes(entries));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->version, "0.2.0");
    // Four regular files count: the program, the library, the long name and the readme. The
    // folder, the link and the description do not.
    EXPECT_EQ(r->files, 4u);
    struct stat st{};
    ASSERT_EQ(::lstat((into / "weftlane-desktop").c_str(), &st), 0);
    // The mask 07777 takes in the set-id bits, so this also shows that 04755 lost its set-id bit.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(fs::read_symlink(into / "ext"), "web-extensions/libext.so");
    EXPECT_EQ(read_file(into / "ext"), "ELF");
    EXPECT_EQ(read_file(into / std::string(150, 'n')), "long");
    EXPECT_EQ(read_file(into / "share/readme"), "hello");
    ASSERT_EQ(::lstat((into / "share/readme").c_str(), &st), 0);
    // The entry asked for 0600 but comes out as 0644: an archive's mode is not taken over as it
    // stands.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(into / "weftlane-package.json"));
}

TEST_F(Unpack, RefusesWhatIsNotAWholePackageOrReachesOutside) {
    fs::path log = root / "log";
    const auto good = package_of("0.2.0", log);
    // Adds the hostile entries to a package that is otherwise complete, so that the refusal can be
    // put down to them.
    auto with = [&](std::vector<TarEntry> extra) {
        auto e = good;
        e.insert(e.end(), extra.begin(), extra.end());
        return tar_bytes(e);
    };
    struct Case {
        const char* what;
        std::string tar;
        const char* error;
    };
    std::string bad_sum = tar_bytes(good);
    // The description takes a header block and one data block, so the folder's header starts at
    // 1024. Its name has six characters, and byte 10 is a zero after them. Flipping a bit there
    // raises the sum by one while the stored checksum stays.
    bad_sum[1024 + 10] ^= 1;  // a name byte of the folder's header
    std::vector<TarEntry> no_program = {description("0.2.0"), {"0.2.0/cf-shell", '0', "x", "", 0755}};
    // Each row has a fault of its own and a piece of the message expected for it. In "cut off",
    // 1536 is the description's two blocks plus the folder's header, so the archive ends 100 bytes
    // into the program's header.
    const Case cases[] = {
        {"absolute path", with({{"/etc/evil", '0', "x"}}), "is an absolute path"},
        {"dot-dot", with({{"0.2.0/../../evil", '0', "x"}}), "has a \"..\" component"},
        {"outside the version folder", with({{"0.3.0/evil", '0', "x"}}), "lies outside the folder 0.2.0"},
        {"link out by dot-dot", with({{"0.2.0/out", '2', "", "../../etc"}}), "points outside the package"},
        {"absolute link", with({{"0.2.0/out", '2', "", "/etc/passwd"}}), "points outside the package"},
        {"write through a link", with({{"0.2.0/here", '2', "", "."}, {"0.2.0/here/evil", '0', "x"}}),
         "lies under a link"},
        {"file under a file", with({{"0.2.0/weftlane-desktop/evil", '0', "x"}}), "lies under a link or a file"},
        {"hard link", with({{"0.2.0/hard", '1', "", "0.2.0/weftlane-desktop"}}), "a kind of file a package may not hold"},
        {"device", with({{"0.2.0/dev", '3'}}), "a kind of file a package may not hold"},
        {"twice", with({{"0.2.0/weftlane-desktop", '0', "again", "", 0755}}), "is in the archive twice"},
        {"link over a file", with({{"0.2.0/weftlane-desktop", '2', "", "ext"}}), "is in the archive twice"},
        {"no description first", tar_bytes({good[1], good[0], good[2]}), "does not begin with its description"},
        {"another program's package", tar_bytes({description("0.2.0", "other"), good[1]}), "is a package of \"other\""},
        {"version that is a path", tar_bytes({description("../x")}), "is not a plain version"},
        {"hidden version", tar_bytes({description(".x")}), "is not a plain version"},
        {"description not JSON", tar_bytes({{"weftlane-package.json", '0', "{"}}), "the description does not read"},
        {"checksum", bad_sum, "checksum does not match"},
        {"cut off", tar_bytes(good).substr(0, 1536 + 100), "ends early"},
        {"no end marker", tar_bytes(good).substr(0, tar_bytes(good).size() - 1024), "without its end marker"},
        {"no program", tar_bytes(no_program), "holds no weftlane-desktop program"},
        {"empty", std::string(1024, '\0'), "the archive is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = unpack(c.tar);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        EXPECT_TRUE(r.error().starts_with("update package: ")) << r.error();
        // Nothing lands outside the folder it was given.
        EXPECT_FALSE(fs::exists(root / "evil"));
        // The dot-dot row could land in either place. Joined to the destination as written,
        // 0.2.0/../../evil leads to root/evil; with the version folder stripped first, ../../evil
        // leads one level higher.
        EXPECT_FALSE(fs::exists(root.parent_path() / "evil"));
    }
    // The same sound package without compression, so the missing gzip layer is the cause of the
    // refusal.
    auto plain = unpack(tar_bytes(good), false);
    ASSERT_FALSE(plain);
    EXPECT_NE(plain.error().find("not gzip-compressed"), std::string::npos) << plain.error();
}

// A prefix's lib/weftlane with version 0.1.0 current, run by stand-in clients.
class Installer : public ::testing::Test {
protected:
    void SetUp() override {
        // The log lies under base too, so versions, downloads and noted starts of an earlier test
        // all go at once.
        fs::remove_all(base);
        fs::create_directories(versions / "0.1.0");
        std::ofstream(versions / "0.1.0/weftlane-desktop") << client_script("0.1.0", log);
        fs::permissions(versions / "0.1.0/weftlane-desktop", fs::perms(0755));
        std::ofstream(versions / "0.1.0/data") << "old";
        // The link's target is a bare name relative to its folder. That lets current() compare
        // with "0.1.0", and a copy of the prefix points into itself.
        fs::create_directory_symlink("0.1.0", versions / "current");
        fs::create_directories(base / "download");
    }
    void TearDown() override {
        // Collects children that have ended without waiting for those still running: the call
        // gives 0 when only running ones are left and -1 when there are none.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    // The file name is the same each time and an older package is overwritten. The download folder
    // must exist, and a successful installation removes it.
    fs::path package(const std::vector<TarEntry>& entries) {
        fs::path p = base / "download" / "package";
        write_gzip(p, tar_bytes(entries));
        return p;
    }
    // A process that ends soon, as the client that ran the installer does.
    pid_t ending_client() {
        // The child calls nothing but usleep and _exit. Leaving by _exit keeps it from running the
        // test program's exit handlers or flushing its copied output buffers.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::usleep(100'000);
            ::_exit(0);
        }
        return pid;
    }
    // Lists everything beside the versions, `current` included. Comparing the whole set therefore
    // also catches a leftover work folder, and the order of the directory does not matter.
    std::set<std::string> folder() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(versions)) names.insert(e.path().filename().string());
        return names;
    }
    std::string current() const { return fs::read_symlink(versions / "current").string(); }
    // The versions the stand-in clients noted, once `count` have.
    std::string started(std::size_t count) const {
        std::string text;
        // Clients write on their own time, so the log is polled for up to 500 times 10 ms, about
        // five seconds. After that the text comes back as it is, and the caller's comparison shows
        // what is missing.
        for (int i = 0; i < 500; ++i) {
            text = read_file(log);
            if (std::size_t(std::count(text.begin(), text.end(), '\n')) >= count) break;
            std::this_thread::sleep_for(10ms);
        }
        return text;
    }
    // Runs the installer inside the test process in quiet mode, waiting on a fresh short-lived
    // client. `err` holds the messages of the latest run.
    int install(const fs::path& pkg, wl::update::InstallerTimings t = {}) {
        wl::update::InstallerOptions o{pkg, true, ending_client()};
        testing::internal::CaptureStderr();
        int rc = wl::update::run_installer(o, versions, t);
        err = testing::internal::GetCapturedStderr();
        return rc;
    }

    fs::path base = fs::path(std::getenv("WL_TEST_ROOT")) / "prefix";
    // This path and the log are built from `base`, and members are initialised in the order they
    // are declared, so `base` has to stay first.
    fs::path versions = base / "lib/weftlane";
    fs::path log = base / "started.log";
    std::string err;
};

TEST_F(Installer, SwitchesToTheNewVersionOnceItIsUpAndRemovesTheOld) {
    fs::path pkg = package(package_of("0.2.0", log));
    ASSERT_EQ(install(pkg), 0) << err;
    EXPECT_EQ(current(), "0.2.0");
    EXPECT_EQ(folder(), (std::set<std::string>{"0.2.0", "current"}));
    EXPECT_EQ(started(1), "0.2.0\n");
    EXPECT_FALSE(fs::exists(pkg));
    // The folder the package was downloaded to goes as well, not just the file.
    EXPECT_FALSE(fs::exists(pkg.parent_path()));
    EXPECT_EQ(err, "");  // --quiet
}

TEST_F(Installer, PutsTheOldVersionBackWhenTheNewOneDoesNotComeUp) {
    struct Case {
        const char* how;
        const char* error;
    };
    for (const Case& c : {Case{"fail", "the new client ended with exit code 3 before it was up"},
                          Case{"hang", "the new client did not come up in time"}}) {
        SCOPED_TRACE(c.how);
        // Both are per-round state: old log lines would satisfy started(2) too early, and the
        // package needs its folder.
        fs::remove(log);
        fs::create_directories(base / "download");
        wl::update::InstallerTimings t;
        // The hanging client sleeps for 30 seconds, so a limit of 600 ms makes it fail quickly.
        // The failing one ends at once, well inside that limit.
        t.new_client_up = 600ms;
        t.stop_grace = 200ms;
        ASSERT_EQ(install(package(package_of("0.2.0", log, c.how)), t), 1);
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        EXPECT_EQ(current(), "0.1.0");
        EXPECT_EQ(folder(), (std::set<std::string>{"0.1.0", "current"}));
        EXPECT_EQ(read_file(versions / "0.1.0/data"), "old");
        // The new one tried, then the old one was started again.
        EXPECT_EQ(started(2), "0.2.0\n0.1.0\n");
    }
}

TEST_F(Installer, ARefusedPackageChangesNothingAndStartsTheOldVersionAgain) {
    // The first path has three "..": from a folder directly under `versions` they lead through
    // lib/weftlane and lib up to base/evil, which is looked for below. The second package is well
    // formed but has the version that is already current.
    const std::pair<std::vector<TarEntry>, const char*> cases[] = {
        {{description("0.2.0"), {"0.2.0/../../../evil", '0', "x"}}, "has a \"..\" component"},
        {{description("0.1.0"), {"0.1.0/weftlane-desktop", '0', "x", "", 0755}}, "version 0.1.0 is the one installed"},
    };
    for (const auto& [entries, error] : cases) {
        SCOPED_TRACE(error);
        fs::remove(log);
        fs::create_directories(base / "download");
        ASSERT_EQ(install(package(entries)), 1);
        EXPECT_NE(err.find(error), std::string::npos) << err;
        EXPECT_EQ(current(), "0.1.0");
        EXPECT_EQ(folder(), (std::set<std::string>{"0.1.0", "current"}));
        EXPECT_EQ(read_file(versions / "0.1.0/data"), "old");
        EXPECT_EQ(started(1), "0.1.0\n");
        EXPECT_FALSE(fs::exists(base / "evil"));
    }
}

TEST(InstallerArguments, TakesThePackageTheModeAndTheProcessToWaitFor) {
    auto o = wl::update::parse_installer_arguments({"/run/p", "--passive", "--restart-after", "1234"});
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->package, "/run/p");
    EXPECT_FALSE(o->quiet);
    EXPECT_EQ(o->restart_after, 1234);
    // Here the option stands before the package, so the order of the arguments is free.
    EXPECT_TRUE(wl::update::parse_installer_arguments({"--quiet", "/p", "--restart-after", "9"})->quiet);
    // The process id must be a whole positive number: "12x" has a valid beginning and "-5" is
    // negative, and both are refused.
    const std::pair<std::vector<std::string>, const char*> bad[] = {
        {{}, "no package given"},
        {{"/p"}, "--restart-after is required"},
        {{"/p", "--restart-after"}, "needs a process id"},
        {{"/p", "--restart-after", "12x"}, "needs a process id"},
        {{"/p", "--restart-after", "-5"}, "needs a process id"},
        {{"/p", "/q", "--restart-after", "9"}, "more than one package"},
        {{"/p", "--restart-after", "9", "--now"}, "unknown option --now"},
    };
    for (const auto& [args, error] : bad) {
        auto r = wl::update::parse_installer_arguments(args);
        ASSERT_FALSE(r) << error;
        EXPECT_NE(r.error().find(error), std::string::npos) << r.error();
    }
}

// The installer program itself, in the prefix, as the update client starts it.
class InstallerProgram : public Installer {
protected:
    // The base step comes first because it empties the prefix and makes the 0.1.0 folder that the
    // program is copied into. WL_BUILD_DIR must name the folder with the built program.
    void SetUp() override {
        Installer::SetUp();
        fs::copy_file(fs::path(std::getenv("WL_BUILD_DIR")) / "weftlane-update", versions / "0.1.0/weftlane-update");
    }
    pid_t start(const fs::path& pkg, pid_t after, const std::vector<std::string>& env) {
        std::vector<std::string> args{(versions / "0.1.0/weftlane-update").string(), pkg.string(), "--quiet",
                                      "--restart-after", std::to_string(after)};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The test's variables go before the inherited ones, so a lookup that takes the first
        // match finds the test's value.
        std::vector<std::string> e(env);
        for (char** p = environ; *p; ++p) e.push_back(*p);
        // The pointers are taken once the vector is complete. Growing it afterwards could move the
        // strings and leave the pointers dangling.
        for (auto& v : e) envp.push_back(v.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
        return pid;
    }
};

// Cut off anywhere, it leaves `current` on a whole tree, and the next run goes through.
TEST_F(InstallerProgram, AKillAtAnyStepLeavesAWholeCurrentTree) {
    struct Case {
        const char* step;
        const char* current_after;
    };
    // `current` still names the old version after unpacking and placing, and the new one once the
    // switch is made.
    for (const Case& c : {Case{"unpacked", "0.1.0"}, Case{"placed", "0.1.0"}, Case{"switched", "0.2.0"}}) {
        SCOPED_TRACE(c.step);
        // Each round needs an untouched prefix, since the round before may have left another
        // version current.
        SetUp();
        fs::path pkg = package(package_of("0.2.0", log));
        pid_t pid = start(pkg, ending_client(), {std::string("WEFTLANE_UPDATE_STOP_AT=") + c.step});
        int status = 0;
        // With WUNTRACED the wait also returns when the child stops, which is how the program
        // halts at the named step. The kill therefore lands at a known point rather than after a
        // guessed delay.
        ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status));
        ::kill(pid, SIGKILL);
        // Waits for the death itself, so that the killed program can no longer change the tree
        // being looked at.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(current(), c.current_after);
        EXPECT_TRUE(fs::is_regular_file(versions / "current" / "weftlane-desktop"));
        // The content is compared too: a half-written program would pass the check for a regular
        // file.
        EXPECT_EQ(read_file(versions / "current" / "weftlane-desktop"), client_script(c.current_after, log));
        if (std::string(c.current_after) == "0.1.0") {
            // Run again from the version that is current: it clears what the cut-off run left.
            pid = start(pkg, ending_client(), {});
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(current(), "0.2.0");
            // The exact set shows that nothing of the interrupted run remains beside the new
            // version.
            EXPECT_EQ(folder(), (std::set<std::string>{"0.2.0", "current"}));
        }
    }
}

TEST_F(InstallerProgram, RefusesAPrefixItCannotWriteToAndChangesNothing) {
    // Root may write anywhere: the program runs as an ordinary user in a prefix it does not own.
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    // The other user has to be able to reach and read everything here, hence a folder under /tmp
    // with mode 0755 and a package with 0644. What is left to fail is the writing.
    fs::path shared = fs::path("/tmp") / ("wl-update-test-" + std::to_string(::getpid()));
    fs::remove_all(shared);
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(0755));
    // Links are copied as links. Followed instead, `current` would become a second full folder and
    // the prefix would no longer look like an installed one.
    fs::copy(base, shared / "prefix", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path v = shared / "prefix/lib/weftlane";
    fs::path pkg = shared / "package";
    write_gzip(pkg, tar_bytes(package_of("0.2.0", log)));
    fs::permissions(pkg, fs::perms(0644));
    // setpriv takes on the other user's ids and then runs the installer in the same process, so
    // the exit status collected below is the installer's.
    std::vector<std::string> args{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  (v / "0.1.0/weftlane-update").string(), pkg.string(), "--quiet",
                                  "--restart-after", std::to_string(ending_client())};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    fs::path out = shared / "out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child opens this file before it runs setpriv, still with the test's rights. The other
    // user could not create it in this folder.
    posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(first_line_of(read_file(out)),
              "[weftlane] update installer: cannot install into " + v.string() + ": Permission denied (os error 13)");
    // Reads the copied prefix, since folder() looks at the fixture's own.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(v)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"0.1.0", "current"}));
    EXPECT_EQ(fs::read_symlink(v / "current"), "0.1.0");
    fs::remove_all(shared);
}

}  // namespace
