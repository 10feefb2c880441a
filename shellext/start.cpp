#include "shellext/start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace shellext {

namespace {

// The PATH entry that holds an executable `name`; the name itself when none does, so that
// the start fails with the system's own answer.
std::string in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return name;
        dirs.remove_prefix(colon + 1);
    }
}

void write_errno(int fd, int error) {
    while (::write(fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::expected<void, int> start_detached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return std::unexpected(ENOENT);
    // Everything the two children use is made here: between fork and exec only calls that
    // are safe in a copy of a many-threaded process are made (no allocation, no locks).
    const std::string program = argv[0].find('/') == std::string::npos ? in_path(argv[0]) : argv[0];
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e) env.push_back(*e);
    env.push_back(nullptr);
    sigset_t no_signals;
    ::sigemptyset(&no_signals);

    // The write end reaches the program's exec: closed there by the exec, it carries the
    // errno of a failed fork or exec otherwise.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    const pid_t middle = ::fork();
    if (middle < 0) {
        int error = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::unexpected(error);
    }
    if (middle == 0) {
        // The middle child only starts the program and ends: the program is then nobody's
        // child here, and the caller reaps the middle child at once.
        ::close(pipe_fds[0]);
        // Without the fork handlers of the host's libraries, which are not safe to run here.
        const pid_t pid = ::_Fork();
        if (pid < 0) {
            write_errno(pipe_fds[1], errno);
            ::_exit(127);
        }
        if (pid == 0) {
            // The host's blocked signals and open files are its own business, not the
            // program's.
            ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
            ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
            ::execve(program.c_str(), args.data(), env.data());
            write_errno(pipe_fds[1], errno);
            ::_exit(127);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    int error = 0;
    ssize_t got;
    while ((got = ::read(pipe_fds[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got < 0) error = errno;
    ::close(pipe_fds[0]);
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Nothing to read: the exec closed the last write end.
    if (got != 0) return std::unexpected(error);
    return {};
}

}  // namespace shellext
