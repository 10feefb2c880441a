#pragma once
// Process start: the program's entry hands over to app_main, which runs the application.
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"

namespace wl {

// The command line as the process got it (argv[0] first); kept for the facilities and for
// setup, which read it later.
void set_arguments(int argc, char** argv);
const std::vector<std::string>& arguments();

void app_main();
struct Context;
// The builder with every setting of the client, in their order, and the context's values.
fw::Builder configured_builder(Context context);

// Builds and runs the application; ends the process with the loop's exit code. A start that
// fails ends it with code 101 and the reason on standard error.
[[noreturn]] void run();

}  // namespace wl
