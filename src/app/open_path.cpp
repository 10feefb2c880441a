/*
 * Decides from strings and addresses alone which window shows a page path, and whether a window
 * already open must load it.
 */
#include "app/open_path.h"

#include "app/parts.h"

namespace wl {

std::optional<OpenTarget> open_path_target(bool separate, std::string_view page_path, const config::Url& platform) {
    auto address = config::resolve_url(platform, page_path == "/" ? std::string_view("/dashboard") : page_path);
    if (!address) return std::nullopt;
    if (address->scheme != platform.scheme || address->host != platform.host || address->port != platform.port)
        return std::nullopt;
    // part_for_path receives the path as given, so "/" is not turned into "/dashboard" for it.
    return OpenTarget{separate ? part_for_path(page_path) : std::string("main"), std::move(*address)};
}

bool navigate_existing(const OpenTarget& target, std::string_view page_path,
                       const std::optional<config::Url>& current) {
    if (page_path == "/") return false;
    const PartFamily* family = part_family(target.label);
    if (family && family->group == "mail") return false;
    // Without a readable current address a document window navigates.
    if (family && family->group == "doc" && current && current->path == target.address.path) return false;
    return true;
}

}  // namespace wl
