#pragma once
// Starting a program from inside the file manager's process, which runs many threads and may
// unload what it loaded: the program is started detached, so the host gets no child of ours
// to reap and nothing of ours keeps running in it to wait for one.
#include <expected>
#include <string>
#include <vector>

namespace shellext {

// Starts argv[0] (a path; a name without a slash is looked up in PATH first) with exactly
// these arguments, this process's environment and current folder, and does not wait for it.
// The errno of a start that failed (no such program, not executable, no process left).
[[nodiscard]] std::expected<void, int> start_detached(const std::vector<std::string>& argv);

}  // namespace shellext
