// The platform's sync state: the reader never crashes, accepts only valid JSON, and reads the
// same tree when JSON whitespace surrounds the reply.
#include "sync/server_state.h"

#include "fuzz/target.h"

#include <nlohmann/json.hpp>

WL_FUZZ_TARGET(sync_state) {
    auto s = wl::sync::parse_sync_state(input);
    if (!s) {
        WL_FUZZ_CHECK(s.error().starts_with("Failed to read JSON: "));
        return;
    }
    WL_FUZZ_CHECK(nlohmann::json::accept(input));
    auto padded = wl::sync::parse_sync_state(" \n" + std::string(input) + "\t\r");
    WL_FUZZ_CHECK(padded && *padded == *s);
}
