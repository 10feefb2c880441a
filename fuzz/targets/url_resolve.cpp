// The resolver: the first line is the base, the rest the reference. A result serialises to
// a fixed point that keeps its origin, and resolving that text against the same base gives
// it back (an absolute address stands for itself).
#include "config/url.h"

#include "fuzz/target.h"

WL_FUZZ_TARGET(url_resolve) {
    using namespace wl::config;
    const auto nl = input.find('\n');
    if (nl == std::string_view::npos) return;
    auto base = parse_url(input.substr(0, nl));
    if (!base) return;
    auto r = resolve_url(*base, input.substr(nl + 1));
    if (!r) return;
    const std::string text = r->serialize();
    auto again = parse_url(text);
    WL_FUZZ_CHECK(again);
    WL_FUZZ_CHECK(again->serialize() == text);
    WL_FUZZ_CHECK(again->origin() == r->origin());
    auto self = resolve_url(*base, text);
    WL_FUZZ_CHECK(self && self->serialize() == text);
}
