// The platform's sync state: the reader never crashes, reads the same tree when JSON
// whitespace surrounds the reply, and refuses an accepted reply cut by its last character.
#include "sync/server_state.h"

#include "fuzz/target.h"

WL_FUZZ_TARGET(sync_state) {
    auto s = wl::sync::parse_sync_state(input);
    if (!s) {
        WL_FUZZ_CHECK(s.error().starts_with("Failed to read JSON: "));
        return;
    }
    auto padded = wl::sync::parse_sync_state(" \n" + std::string(input) + "\t\r");
    WL_FUZZ_CHECK(padded && *padded == *s);
    std::string_view cut = input;
    while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\t' || cut.back() == '\n' || cut.back() == '\r'))
        cut.remove_suffix(1);
    WL_FUZZ_CHECK(!cut.empty() && cut.back() == '}');
    cut.remove_suffix(1);
    WL_FUZZ_CHECK(!wl::sync::parse_sync_state(cut));
}
