#pragma once
// Servers that tests start (an X server, a session bus, a window manager) must not outlive the
// test, also when it fails, crashes or is killed: the kernel ends such a child with SIGTERM
// when the thread that started it ends (PR_SET_PDEATHSIG). Start them from the thread that
// runs the tests, which lives as long as the process.
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace fakes {

// Starts argv[0], looked up on PATH, with argv. Each (from, to) pair of `fds` gives the child
// the caller's descriptor `from` as its `to`; stdout and stderr that no pair names go to
// /dev/null, and no other descriptor of the caller reaches it. Returns the pid, or -1 with
// the reason in *error.
pid_t spawn_tied(const std::vector<std::string>& argv, const std::vector<std::pair<int, int>>& fds,
                 std::string* error);

// Sends SIGTERM and waits for the child to end.
void end_child(pid_t pid);

// A program run to its end: its exit code (-1 when a signal ended it or it could not start)
// and all that it wrote to stdout and stderr.
struct ProgramRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};
ProgramRun run_program(const std::vector<std::string>& argv);

}  // namespace fakes
