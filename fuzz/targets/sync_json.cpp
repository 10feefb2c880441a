// sync.json: an accepted configuration writes back and reads again to the same value.
#include "sync/config.h"

#include "fuzz/target.h"

WL_FUZZ_TARGET(sync_json) {
    auto c = wl::sync::parse_sync_config(input);
    if (!c) return;
    WL_FUZZ_CHECK(input.find('\0') == std::string_view::npos);
    const std::string written = wl::sync::write_sync_config(*c);
    auto back = wl::sync::parse_sync_config(written);
    WL_FUZZ_CHECK(back && *back == *c);
    WL_FUZZ_CHECK(wl::sync::write_sync_config(*back) == written);
}
