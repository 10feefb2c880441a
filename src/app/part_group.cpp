/*
 * Maps a window label to its family's group, or to itself without one.
 */
#include "app/part_group.h"

#include "config/parts.h"

namespace wl {

std::string part_group(std::string_view label) {
    if (const config::PartFamily* family = config::part_family(label)) return std::string(family->group);
    return std::string(label);
}

}  // namespace wl
