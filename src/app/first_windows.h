#pragma once
// The windows of the first start and what the running client does when it is started again.
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/single_instance.h"

namespace wl {

// The windows the command line of the first start asks for (main thread). A start with
// something to hand over or in the background opens none.
void open_first_windows(fw::App& app, const std::vector<std::string>& args);

// A later start's forwarded command line, on the main thread: the first rule that matches
// is carried out and nothing else.
void on_second_launch(fw::App& app, const fw::LaunchRequest& request);

}  // namespace wl
