#include "fakes/private_bus.h"

#include <glib.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace fakes {

PrivateBus::PrivateBus() {
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    int out = -1;
    GError* error = nullptr;
    GPid pid = 0;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                           G_SPAWN_STDERR_TO_DEV_NULL),
                                  nullptr, nullptr, &pid, nullptr, &out, nullptr, &error)) {
        error_ = error->message;
        g_error_free(error);
        return;
    }
    pid_ = pid;
    // The daemon prints its address once it listens; the read ends at the line break or
    // when the daemon dies.
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    if (line.empty()) error_ = "dbus-daemon printed no address";
    address_ = line;
}

PrivateBus::~PrivateBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

}  // namespace fakes
