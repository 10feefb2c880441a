#pragma once
// An X server of a test's own: tests that grab keys, move the pointer or own the clipboard
// must not meet other tests running in parallel on the shared display.
#include <string>
#include <sys/types.h>

namespace fakes {

class PrivateDisplay {
public:
    // Starts `Xvfb -displayfd N -screen 0 WIDTHxHEIGHTx24 -nolisten tcp` and waits until it
    // reports its display number. started() says whether that worked; error() says why not.
    // The server ends with the object, or with the process if the object is never destroyed
    // (a display GDK keeps open to the end).
    explicit PrivateDisplay(int width = 1280, int height = 800);
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    bool started() const { return !name_.empty(); }
    const std::string& error() const { return error_; }
    // ":N", for gdk_display_open or XOpenDisplay.
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
    std::string error_;
};

}  // namespace fakes
