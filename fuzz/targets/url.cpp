// The URL parser: an accepted address serialises to a fixed point that keeps its scheme,
// host, port and origin (the access checks and navigation rules compare those).
#include "config/url.h"

#include "fuzz/target.h"

WL_FUZZ_TARGET(url) {
    using namespace wl::config;
    auto u = parse_url(input);
    if (!u) return;
    const std::string text = u->serialize();
    auto again = parse_url(text);
    WL_FUZZ_CHECK(again);
    WL_FUZZ_CHECK(again->serialize() == text);
    WL_FUZZ_CHECK(again->scheme == u->scheme && again->host == u->host && again->port == u->port);
    WL_FUZZ_CHECK(again->origin() == u->origin());
    WL_FUZZ_CHECK(again->opaque_path() == u->opaque_path());
}
