// uploads.json: whatever is read writes back and reads again to the same map, byte for byte.
#include "sync/uploads.h"

#include "fuzz/target.h"

WL_FUZZ_TARGET(uploads_json) {
    auto m = wl::sync::parse_pending_uploads(input);
    const std::string written = wl::sync::write_pending_uploads(m);
    auto back = wl::sync::parse_pending_uploads(written);
    WL_FUZZ_CHECK(back == m);
    WL_FUZZ_CHECK(wl::sync::write_pending_uploads(back) == written);
}
