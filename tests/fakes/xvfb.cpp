#include "fakes/xvfb.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fakes {
namespace {
// Xvfb writes the number once it listens; a server that has not answered by then is broken.
constexpr int start_timeout_ms = 20000;
constexpr int display_fd = 3;
}  // namespace

PrivateDisplay::PrivateDisplay(int width, int height) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::string fd_text = std::to_string(display_fd);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd_text, "-screen", "0", screen,
                                     "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so only the write end reaches the server.
    posix_spawn_file_actions_adddup2(&actions, fds[1], display_fd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        pid_ = -1;
        close(fds[0]);
        error_ = std::string("cannot start Xvfb: ") + std::strerror(rc);
        return;
    }

    std::string number;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        int n = poll(&p, 1, start_timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = "Xvfb did not report a display number";
            break;
        }
        char c;
        ssize_t got = read(fds[0], &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            error_ = "Xvfb ended before reporting a display number";
            break;
        }
        if (c == '\n') break;
        if (c < '0' || c > '9') {
            error_ = "Xvfb reported an odd display number";
            break;
        }
        number.push_back(c);
    }
    close(fds[0]);
    if (error_.empty() && !number.empty()) name_ = ":" + number;
    if (name_.empty() && error_.empty()) error_ = "Xvfb reported no display number";
}

PrivateDisplay::~PrivateDisplay() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace fakes
