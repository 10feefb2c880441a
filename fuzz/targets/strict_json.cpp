// The strict JSON reader under the record, sync.json and x-wl-meta: an accepted text holds
// no NUL byte, and what the JSON library writes of its value reads back to the same value.
#include "localstore/strict_json.h"

#include "fuzz/target.h"

WL_FUZZ_TARGET(strict_json) {
    auto value = wl::localstore::parse_strict(input);
    if (!value) return;
    WL_FUZZ_CHECK(input.find('\0') == std::string_view::npos);
    auto again = wl::localstore::parse_strict(value->dump());
    WL_FUZZ_CHECK(again && *again == *value);
}
