#include "app/program.h"

#include <system_error>

namespace wl {

std::optional<std::filesystem::path> running_program_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty() || !p.is_absolute()) return std::nullopt;
    return p;
}

std::filesystem::path resource_folder() {
    auto program = running_program_path();
    return program ? program->parent_path() : std::filesystem::path();
}

}  // namespace wl
