#pragma once
// The page commands by name, and how each one runs; the rows are config/app_commands.h.
#include "config/app_commands.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wl::commands {

using config::RunMode;

// A command is its row in the command table.
enum class Command : std::uint8_t {};

inline constexpr std::size_t kCommandCount = config::kAppCommands.size();

// The command of this name, in constant expressions: `command("lf_put")`.
consteval Command command(std::string_view name) {
    return static_cast<Command>(config::app_command_index(name));
}

// The command called by exactly this name (bytes compared as they are), or none.
std::optional<Command> find_command(std::string_view name);
std::string_view command_name(Command c);
RunMode run_mode(Command c);

}  // namespace wl::commands
