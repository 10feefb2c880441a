/*
 * Starts an Xvfb that picks its own display number and reports it through a pipe, so that "99" and
 * a newline become the name ":99". The constructor blocks until the newline or a failure, and a
 * failure leaves the name empty and the error set.
 */
#include "fakes/xvfb.h"

#include "fakes/child_process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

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
    pid_ = spawn_tied({"Xvfb", "-displayfd", std::to_string(display_fd), "-screen", "0", screen, "-nolisten", "tcp"},
                      {{fds[1], display_fd}}, &error_);
    // With the parent's write end closed, the end of Xvfb brings end of file on the read end
    // instead of a wait for the full timeout.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        return;
    }

    std::string number;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        // The timeout covers each wait for a byte, not the whole number.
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
    // Digits read before a failure are discarded: "12" followed by end of file gives an error and
    // no name.
    if (error_.empty() && !number.empty()) name_ = ":" + number;
    if (name_.empty() && error_.empty()) error_ = "Xvfb reported no display number";
}

PrivateDisplay::~PrivateDisplay() { end_child(pid_); }

}  // namespace fakes
