#pragma once
#include <string>

namespace base {

// "No such file or directory (os error 2)": the form in which users and pages see system errors.
std::string os_error_text(int code);

}  // namespace base
