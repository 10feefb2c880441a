// The record: an accepted record writes back and reads again to the same value, and the
// writer's text is a fixed point.
#include "localstore/manifest.h"

#include "fuzz/target.h"

WL_FUZZ_TARGET(manifest) {
    using namespace wl::localstore;
    auto m = read_manifest(input);
    if (!m) return;
    WL_FUZZ_CHECK(input.find('\0') == std::string_view::npos);
    const std::string written = write_manifest(*m);
    auto back = read_manifest(written);
    WL_FUZZ_CHECK(back && *back == *m);
    WL_FUZZ_CHECK(write_manifest(*back) == written);
}
