#pragma once
// The running program as the desktop and Explorer start it again: its full path.
#include <filesystem>
#include <optional>

namespace wl {

// The running executable's full path; nothing when the system cannot name it.
std::optional<std::filesystem::path> running_program_path();
// What is installed with the program lies beside it; empty when the program cannot be named,
// so that paths made from it stay relative.
std::filesystem::path resource_folder();

}  // namespace wl
