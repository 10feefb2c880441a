#pragma once
// A D-Bus daemon of one test's own: tests that own well-known names (a notification server,
// a file manager) run in parallel, so each one gets a bus nobody else sees.
#include <string>
#include <sys/types.h>

namespace fakes {

class PrivateBus {
public:
    // Starts dbus-daemon with the tests' own configuration (session-bus.conf beside this file),
    // which starts no service of the machine; address() is empty when that failed.
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string address_;
    std::string error_;
};

}  // namespace fakes
