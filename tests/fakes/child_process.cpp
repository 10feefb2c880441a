#include "fakes/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fakes {
namespace {

// The PATH lookup happens before fork: between fork and exec only async-signal-safe calls
// are allowed, and the tests have threads.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

}  // namespace

pid_t spawn_tied(const std::vector<std::string>& argv, const std::vector<std::pair<int, int>>& fds,
                 std::string* error) {
    if (argv.empty()) {
        *error = "no program";
        return -1;
    }
    std::string program = find_program(argv[0]);
    if (program.empty()) {
        *error = "cannot start " + argv[0] + ": not found";
        return -1;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    bool out_given = false, err_given = false;
    for (const auto& [from, to] : fds) {
        out_given |= to == 1;
        err_given |= to == 2;
    }
    // The child reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have ended before the line above took effect.
        if (::getppid() != parent) ::_exit(127);
        // Move the sources above every target first, so that one pair's dup2 cannot clobber
        // the source of another.
        std::size_t i = 0;
        int moved[16];
        const auto n = fds.size() < 16 ? fds.size() : 16;
        for (i = 0; i < n; ++i) moved[i] = ::fcntl(fds[i].first, F_DUPFD_CLOEXEC, 64);
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (!out_given) ::dup2(null, 1);
        if (!err_given) ::dup2(null, 2);
        for (i = 0; i < n; ++i) ::dup2(moved[i], fds[i].second);  // dup2 clears close-on-exec
        // No other descriptor of the parent reaches the server (a pipe end it kept would keep
        // that pipe open past the test's own close).
        for (int fd = 3; fd < 1024; ++fd) {
            bool kept = fd == report[1];
            for (i = 0; i < n; ++i) kept |= fds[i].second == fd;
            if (!kept) ::close(fd);
        }
        ::execve(program.c_str(), args.data(), environ);
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(report[1]);
    int child_errno = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got > 0) {
        ::waitpid(pid, nullptr, 0);
        *error = "cannot start " + argv[0] + ": " + std::strerror(child_errno);
        return -1;
    }
    return pid;
}

ProgramRun run_program(const std::vector<std::string>& argv) {
    ProgramRun run;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    std::string error;
    pid_t pid = spawn_tied(argv, {{out[1], 1}, {err[1], 2}}, &error);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) run.err = error;
    // Both at once: a child that fills one pipe while this reads the other would never end.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&run.out, &run.err};
    for (int open = 2; open > 0;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[65536];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    if (pid > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return run;
}

void end_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace fakes
