#pragma once
// Absolute web addresses, read as browsers read them (scheme lower-cased, host made ASCII and
// lower case, default port dropped, dot segments resolved, unsafe bytes percent-encoded),
// enough to decide whether a page's link may go to the system browser and to hand over the
// form the browser would use.
#include <optional>
#include <string>
#include <string_view>

namespace wl::commands {

struct ParsedUrl {
    std::string scheme;  // lower case
    std::string href;    // the written form; for https the normalised one
};

// None when the text is no absolute address.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text);

}  // namespace wl::commands
