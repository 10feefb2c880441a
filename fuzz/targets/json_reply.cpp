// The reader of every JSON reply of the platform and the storage: an error always starts
// "Failed to read JSON: ", and an accepted reply holds no NUL byte (the JSON library would
// take one for the end and leave what follows unread).
#include "sync/requests.h"

#include "fuzz/target.h"

#include <nlohmann/json.hpp>

WL_FUZZ_TARGET(json_reply) {
    auto value = wl::sync::read_json_reply(input);
    if (!value) {
        WL_FUZZ_CHECK(value.error().starts_with("Failed to read JSON: "));
        return;
    }
    WL_FUZZ_CHECK(input.find('\0') == std::string_view::npos);
}
