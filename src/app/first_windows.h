#pragma once
// The windows a start opens, and what the running client does when it is launched again.
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/single_instance.h"

namespace wl {

// Opens the first windows for the command line (program path first). Main thread.
void open_first_windows(fw::App& app, const std::vector<std::string>& args);

// A later launch forwarded by the single-instance facility. Main thread.
void on_second_launch(fw::App& app, const fw::LaunchRequest& request);

}  // namespace wl
