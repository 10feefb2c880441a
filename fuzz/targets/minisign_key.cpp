// Minisign public keys, as the file's text and as the configured base64 of it: a key that
// reads has the one form the reader takes, whichever way it came.
#include "framework/minisign.h"

#include "fuzz/target.h"

WL_FUZZ_TARGET(minisign_key) {
    auto k = fw::minisign::read_public_key(input);
    auto b = fw::minisign::read_public_key_base64(input);
    if (b) {
        auto text = fw::minisign::decode_base64(input);
        WL_FUZZ_CHECK(text.has_value());
        auto again = fw::minisign::read_public_key(*text);
        WL_FUZZ_CHECK(again && again->key == b->key && again->key_id == b->key_id);
    }
    (void)k;
}
