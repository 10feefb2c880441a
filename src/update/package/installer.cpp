/*
 * Replaces the installed client with the version in a package and goes back to the old one when
 * the new one does not come up. run_installer waits for the running client to end, unpacks beside
 * the other versions, renames the folder into place, points the current link at it and starts the
 * new client with the path of a file to create. That file is the sign that lets the old version be
 * removed. Unfinished work lives under dotted names, which the next run clears.
 */
#include "update/package/installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "update/package/package_archive.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace wl::update {

namespace {

constexpr const char* kCurrent = "current";
constexpr const char* kProgram = "weftlane-desktop";
// Names of this installer's own work in the versions folder; a run cut off leaves them, and
// the next run clears them away. No version folder starts with a dot.
constexpr std::string_view kPartialPrefix = ".partial-";
// remove_folder renames a version to this prefix before deleting it, so what is left of it can be
// told from a usable version.
constexpr std::string_view kRemovingPrefix = ".removing-";
constexpr std::string_view kLinkPrefix = ".current-";
// Lets a test freeze the installer at a named step (it stops itself), to cut it off there.
constexpr const char* kStopAtVariable = "WEFTLANE_UPDATE_STOP_AT";

// Quiet drops the progress steps only; errors are written to stderr in either mode.
class Log {
public:
    explicit Log(bool quiet) : quiet_(quiet) {}
    void step(const std::string& text) const {
        if (!quiet_) write("[weftlane] update installer: " + text + "\n");
    }
    void error(const std::string& text) const { write("[weftlane] update installer: " + text + "\n"); }

private:
    static void write(const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    bool quiet_;
};

std::string os_text(const std::string& what, int code) { return what + ": " + base::os_error_text(code); }

// SIGSTOP cannot be caught or ignored, so the process halts at exactly this step, and a SIGCONT
// lets it go on from there.
void stop_here(const char* step) {
    const char* at = std::getenv(kStopAtVariable);
    if (at && std::strcmp(at, step) == 0) ::raise(SIGSTOP);
}

// Accepts the link only when its target is a bare folder name: "a/b", an empty name or one with a
// leading dot is refused. The name is later joined to the versions folder and may be passed to
// remove_folder, so it must not lead elsewhere.
std::expected<std::string, std::string> current_version(const fs::path& versions) {
    std::error_code ec;
    fs::path target = fs::read_symlink(versions / kCurrent, ec);
    if (ec) return std::unexpected(os_text((versions / kCurrent).string() + " is not a link", ec.value()));
    std::string name = target.string();
    if (name.empty() || name.find('/') != std::string::npos || name.front() == '.')
        return std::unexpected((versions / kCurrent).string() + " does not name a version folder (" + name + ")");
    // symlink_status does not follow links, so a link standing in for the version folder is
    // refused as well.
    if (!fs::is_directory(fs::symlink_status(versions / name)))
        return std::unexpected("the current version's folder " + (versions / name).string() + " is missing");
    return name;
}

// Renames and links are entries of the folder, so the folder itself has to be synced for them to
// outlast a power cut.
std::expected<void, std::string> sync_folder(const fs::path& folder) {
    base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return std::unexpected(os_text(folder.string(), errno));
    return {};
}

// A new link beside `current`, renamed over it: any reader sees the old target or the new.
std::expected<void, std::string> point_current_at(const fs::path& versions, const std::string& version) {
    // The process id keeps two installers from using the same temporary link.
    fs::path link = versions / (std::string(kLinkPrefix) + std::to_string(::getpid()));
    ::unlink(link.c_str());
    // The target is the bare version name, relative to the link's own folder, which is the form
    // current_version accepts.
    if (::symlink(version.c_str(), link.c_str()) != 0) return std::unexpected(os_text(link.string(), errno));
    if (::rename(link.c_str(), (versions / kCurrent).c_str()) != 0) {
        // Kept because the unlink that follows may overwrite errno.
        int e = errno;
        ::unlink(link.c_str());
        return std::unexpected(os_text((versions / kCurrent).string(), e));
    }
    return sync_folder(versions);
}

// Out of the way under a name of ours first, so that a removal cut off leaves no half folder
// under a version's name.
void remove_folder(const fs::path& versions, const std::string& name, const Log& log) {
    fs::path aside = versions / (std::string(kRemovingPrefix) + name + "-" + std::to_string(::getpid()));
    std::error_code ec;
    // A folder cannot be renamed over one that still has content, so an older folder of this name
    // goes first.
    fs::remove_all(aside, ec);
    fs::rename(versions / name, aside, ec);
    // A failure is logged and not returned, so callers carry on with the folder possibly still
    // there.
    if (ec) {
        log.error(os_text("the folder " + (versions / name).string() + " could not be removed", ec.value()));
        return;
    }
    fs::remove_all(aside, ec);
    if (ec) log.error(os_text("the folder " + aside.string() + " could not be removed", ec.value()));
}

// Goes by prefix alone, whichever process made the entry, so it has to run before this run creates
// its own partial folder. For a leftover link, remove_all deletes the link and not what it points
// to.
void clear_leftovers(const fs::path& versions) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(versions, ec)) {
        std::string name = e.path().filename().string();
        if (name.starts_with(kPartialPrefix) || name.starts_with(kRemovingPrefix) || name.starts_with(kLinkPrefix)) {
            std::error_code ignored;
            fs::remove_all(e.path(), ignored);
        }
    }
}

// Waits for a process that is not a child of this one, for which waitpid would not work. A process
// descriptor becomes readable when its process ends; where none can be had, the process is polled
// every 50 ms. A process that no longer exists counts as ended.
std::expected<void, std::string> wait_for_end(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        base::UniqueFd pidfd(fd);
        for (;;) {
            // Worked out anew in each round, so a wait interrupted by a signal does not extend the
            // limit.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{pidfd.get(), POLLIN, 0};
            int rc = ::poll(&p, 1, int(left.count()));
            if (rc > 0) return {};
            if (rc < 0 && errno != EINTR) return std::unexpected(os_text("waiting for the client", errno));
        }
    } else if (errno == ESRCH) {
        return {};
    } else {
        // Without process descriptors: until it is gone or only a zombie is left of it.
        while (std::chrono::steady_clock::now() < deadline) {
            // Signal 0 delivers nothing and only tests for existence. Any error but ESRCH, such as
            // a lack of permission, means the process is still there.
            if (::kill(pid, 0) != 0 && errno == ESRCH) return {};
            FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
            if (!f) return {};
            char state = 0;
            // The process id and the bracketed name are skipped without being counted, so a state
            // letter that was read gives 1.
            int matched = std::fscanf(f, "%*d (%*[^)]) %c", &state);
            std::fclose(f);
            if (matched == 1 && (state == 'Z' || state == 'X')) return {};
            std::this_thread::sleep_for(50ms);
        }
    }
    return std::unexpected("the client (process " + std::to_string(pid) + ") did not end");
}

// Copies this process's environment without the two variables that steer an update. The stop
// variable is meant for the installer and not for the client, and an inherited started-file path
// would name the wrong file.
std::vector<std::string> environment_for(const std::optional<std::string>& started_file) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view v(*e);
        if (v.starts_with(std::string(kStartedFileVariable) + "=") || v.starts_with(std::string(kStopAtVariable) + "="))
            continue;
        env.emplace_back(v);
    }
    if (started_file) env.push_back(std::string(kStartedFileVariable) + "=" + *started_file);
    return env;
}

// The client of one version folder, in a session of its own (it outlives the installer).
std::expected<pid_t, std::string> start_client(const fs::path& program, const std::optional<std::string>& started_file) {
    std::vector<std::string> env = environment_for(started_file);
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must not change between here and the
    // spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error code, so errno is not what to report here.
    if (rc != 0) return std::unexpected(os_text(path + " could not be started", rc));
    return pid;
}

// Works on a child only, since waitpid both notices its end and reaps it. After the grace period
// it is killed and waited for, so the process is gone on return and its folder can be removed.
void stop_client(pid_t pid, std::chrono::milliseconds grace) {
    ::kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// A folder for the new client's word, where only this user can reach it.
std::expected<fs::path, std::string> make_word_folder() {
    fs::path base = "/tmp";
    // The first variable that holds an absolute path to an existing folder wins, with /tmp as the
    // fallback. mkdtemp then makes a new folder there that is open to its owner alone.
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* v = std::getenv(name);
        struct stat st{};
        if (v && *v == '/' && ::stat(v, &st) == 0 && S_ISDIR(st.st_mode)) {
            base = v;
            break;
        }
    }
    std::string templ = (base / "weftlane-update-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return std::unexpected(os_text("a folder for the new client", errno));
    return fs::path(templ);
}

// Until the new client has made its file (up), has ended (failed) or the time is over.
std::expected<void, std::string> wait_until_up(pid_t pid, const fs::path& started, const InstallerTimings& t) {
    auto deadline = std::chrono::steady_clock::now() + t.new_client_up;
    for (;;) {
        struct stat st{};
        // Existence is all that counts; the file's content and type are not looked at.
        if (::lstat(started.c_str(), &st) == 0) return {};
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // The client may have made its file and ended between the look above and waitpid, so a
            // second look decides. With the file there it counts as up.
            if (::lstat(started.c_str(), &st) == 0) return {};
            std::string how = WIFEXITED(status) ? "with exit code " + std::to_string(WEXITSTATUS(status))
                                                : "by signal " + std::to_string(WTERMSIG(status));
            return std::unexpected("the new client ended " + how + " before it was up");
        }
        // Tested after the looks, so even a limit of zero gives the client one chance.
        if (std::chrono::steady_clock::now() >= deadline) {
            stop_client(pid, t.stop_grace);
            return std::unexpected("the new client did not come up in time");
        }
        std::this_thread::sleep_for(25ms);
    }
}

void remove_package(const fs::path& package) {
    std::error_code ec;
    fs::remove(package, ec);
    // The update client's private folder for it, when nothing else is left there.
    ::rmdir(package.parent_path().c_str());
}

}  // namespace

// Options and the package may come in any order, and the later of --passive and --quiet wins. The
// package and the process id are both required.
std::expected<InstallerOptions, std::string> parse_installer_arguments(const std::vector<std::string>& args) {
    InstallerOptions o;
    bool have_pid = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--passive") {
            o.quiet = false;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--restart-after") {
            if (i + 1 >= args.size()) return std::unexpected("--restart-after needs a process id");
            const std::string& v = args[++i];
            char* end = nullptr;
            errno = 0;
            long pid = std::strtol(v.c_str(), &end, 10);
            // Refuses an empty value, trailing text as in "12x", a number too large for long and
            // one that changes when cast to pid_t. Values up to 1 are out too: kill takes zero and
            // negative numbers as groups of processes, and 1 is the init process.
            if (v.empty() || *end || errno || pid <= 1 || pid != pid_t(pid))
                return std::unexpected("--restart-after needs a process id, not \"" + v + "\"");
            o.restart_after = pid_t(pid);
            have_pid = true;
        } else if (a.starts_with("-")) {
            return std::unexpected("unknown option " + a);
        } else if (o.package.empty()) {
            o.package = a;
        } else {
            return std::unexpected("more than one package given");
        }
    }
    if (o.package.empty()) return std::unexpected("no package given");
    if (!have_pid) return std::unexpected("--restart-after is required");
    return o;
}

std::expected<fs::path, std::string> versions_folder_of(const fs::path& program) {
    std::error_code ec;
    // Resolves links, so a program started through the current link is found in its real version
    // folder. Two levels up from versions/V/program is then versions.
    fs::path real = fs::canonical(program, ec);
    if (ec) return std::unexpected(os_text(program.string(), ec.value()));
    fs::path versions = real.parent_path().parent_path();
    if (!fs::is_symlink(versions / kCurrent, ec))
        return std::unexpected(real.string() + " is not in an installed client's version folder");
    return versions;
}

// Returns 0 only when the new client came up, and 1 in every other case, even if the old client is
// running again.
int run_installer(const InstallerOptions& o, const fs::path& versions, const InstallerTimings& t) {
    Log log(o.quiet);
    auto old = current_version(versions);
    if (!old) {
        log.error(old.error());
        return 1;
    }
    // Named by its version folder and not through the current link, which points elsewhere after
    // the switch.
    const fs::path old_program = versions / *old / kProgram;
    bool ended = false;
    // Once the running client is gone, some client has to run again, whatever happened here.
    auto give_up = [&](const std::string& why) {
        log.error(why);
        if (!ended) {
            if (auto r = wait_for_end(o.restart_after, t.old_client_end); !r) {
                log.error(r.error());
                return 1;
            }
        }
        if (auto started = start_client(old_program, std::nullopt); !started) log.error(started.error());
        remove_package(o.package);
        return 1;
    };

    // Nothing is touched in a prefix this user cannot write to.
    if (::access(versions.c_str(), W_OK) != 0)
        return give_up(os_text("cannot install into " + versions.string(), errno));

    log.step("waiting for the client (process " + std::to_string(o.restart_after) + ") to end");
    if (auto r = wait_for_end(o.restart_after, t.old_client_end); !r) {
        // It still runs: leave it be, and everything as it was.
        log.error(r.error());
        return 1;
    }
    ended = true;
    clear_leftovers(versions);

    // Unpacked inside the versions folder so that the later rename stays on one file system, where
    // it puts the whole tree in place in one step.
    std::string templ = (versions / (std::string(kPartialPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(templ.data())) return give_up(os_text("cannot install into " + versions.string(), errno));
    // mkdtemp creates the folder with mode 0700, and that mode would stay with the version folder
    // after the rename; hence the wider one set next.
    const fs::path partial = templ;
    ::chmod(partial.c_str(), 0755);
    auto unpacked = unpack_package(o.package, partial);
    auto drop_partial = [&] {
        std::error_code ec;
        fs::remove_all(partial, ec);
    };
    if (!unpacked) {
        drop_partial();
        return give_up(unpacked.error());
    }
    const std::string version = unpacked->version;
    // This must be settled before the next step, which clears away any folder of the same version:
    // here that would be the one the current link names.
    if (version == *old) {
        drop_partial();
        return give_up("version " + version + " is the one installed");
    }
    log.step("unpacked version " + version + " (" + std::to_string(unpacked->files) + " files)");
    stop_here("unpacked");

    std::error_code ec;
    // A folder of that name that is not the current one is left from an install that failed.
    if (fs::exists(fs::symlink_status(versions / version))) remove_folder(versions, version, log);
    if (::rename(partial.c_str(), (versions / version).c_str()) != 0) {
        int e = errno;
        drop_partial();
        return give_up(os_text("cannot put the version folder in place", e));
    }
    // The folder is in place even if it could not be synced, so this is logged and the install
    // goes on.
    if (auto r = sync_folder(versions); !r) log.error(r.error());
    stop_here("placed");

    if (auto r = point_current_at(versions, version); !r) {
        remove_folder(versions, version, log);
        return give_up(r.error());
    }
    log.step("switched to version " + version);
    stop_here("switched");

    // The new version has to show that it starts before the old one goes.
    auto word = make_word_folder();
    // Stays empty as long as nothing went wrong; the branch below tests just that.
    std::string failure;
    if (!word) {
        failure = word.error();
    } else {
        // The folder was made for this run, so a file found in it can only be taken as the word of
        // the client started next.
        const fs::path started_file = *word / "started";
        auto pid = start_client(versions / version / kProgram, started_file.string());
        if (!pid) failure = pid.error();
        else if (auto up = wait_until_up(*pid, started_file, t); !up) failure = up.error();
        // wait_until_up has returned by now, so the file has served its purpose whichever way it
        // went.
        fs::remove_all(*word, ec);
    }
    if (failure.empty()) {
        log.step("version " + version + " is up; removing version " + *old);
        // Only now, with the new client up, is the way back given up. A folder that cannot be
        // removed is logged and the install still counts as done.
        remove_folder(versions, *old, log);
        remove_package(o.package);
        return 0;
    }

    log.error(failure + "; going back to version " + *old);
    // The link goes back before the new folder is removed, so that it does not point at a folder
    // that is gone.
    if (auto r = point_current_at(versions, *old); !r) {
        // `current` still names the new, whole tree: it is what the prefix starts.
        log.error(r.error());
        remove_package(o.package);
        return 1;
    }
    // No client runs from this folder any more: it was not started, ended by itself, or was
    // stopped by wait_until_up.
    remove_folder(versions, version, log);
    if (auto started = start_client(old_program, std::nullopt); !started) log.error(started.error());
    remove_package(o.package);
    return 1;
}

}  // namespace wl::update
