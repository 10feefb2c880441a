#include "fakes/private_bus.h"

#include "fakes/child_process.h"

#include <fcntl.h>
#include <unistd.h>

namespace fakes {

PrivateBus::PrivateBus() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    // Not --session: the machine's session.conf would start the services installed there (a
    // notification daemon, a file manager) for a name that the test's fake does not own yet.
    pid_ = spawn_tied({"dbus-daemon", "--config-file=" WL_FAKES_SOURCE_DIR "/session-bus.conf", "--nofork", "--print-address=1"},
                      {{fds[1], 1}}, &error_);
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        return;
    }
    // The daemon prints its address once it listens; the read ends at the line break or
    // when the daemon dies.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (line.empty()) error_ = "dbus-daemon printed no address";
    address_ = line;
}

PrivateBus::~PrivateBus() { end_child(pid_); }

}  // namespace fakes
