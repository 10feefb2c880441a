#include "app/part_group.h"

namespace wl {

std::string part_group(std::string_view label) {
    if (label.size() < 4) return std::string(label);
    if (label.starts_with("doc-")) return "doc";
    if (label.size() == 4) return std::string(label);
    if (label.starts_with("mail-")) return "mail";
    return std::string(label);
}

}  // namespace wl
