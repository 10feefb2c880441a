#include "base/os_error.h"

#include <cstring>

namespace base {

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r returns the message pointer, which may or may not be buf; unlike
    // strerror it is safe on any thread.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

}  // namespace base
