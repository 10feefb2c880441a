#pragma once
// One line to standard error for background work that failed and carries on. The
// application sets the prefix once (before any thread starts); the framework never names it.
#include <string>
#include <string_view>

namespace fw {

void set_log_prefix(std::string prefix);
void log_line(std::string_view text);

}  // namespace fw
