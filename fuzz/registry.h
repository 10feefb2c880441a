#pragma once
// The registered targets, for the two programs that run them.
#include "fuzz/target.h"

#include <map>
#include <string>

namespace wl::fuzz {

const std::map<std::string, Target>& targets();

// Named in a property failure's message while a replayed file runs.
void set_current_input(std::string name);

}  // namespace wl::fuzz
