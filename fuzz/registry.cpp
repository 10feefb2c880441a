/*
 * Keeps the name-to-target table that static initializers fill, and ends the process with a
 * message when a property does not hold.
 */
#include "fuzz/registry.h"

#include <cstdio>
#include <cstdlib>

namespace wl::fuzz {
namespace {

// A function-local static is built on first use, so registration works whichever source file's
// initializers run first.
std::map<std::string, Target>& table() {
    static std::map<std::string, Target> t;
    return t;
}

std::string& current_input() {
    static std::string s;
    return s;
}

}  // namespace

bool register_target(const char* name, Target target) {
    table().emplace(name, target);
    return true;
}

const std::map<std::string, Target>& targets() { return table(); }

void set_current_input(std::string name) { current_input() = std::move(name); }

void property_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz property failed: %s (%s:%d)%s%s\n", what, file, line,
                 current_input().empty() ? "" : " on ", current_input().c_str());
    std::abort();
}

}  // namespace wl::fuzz
