// Minisign signatures from the update host: any text reads or is refused, and no signature
// that reads verifies other data under a key that did not make it.
#include "framework/minisign.h"

#include <cstdint>

#include "fuzz/target.h"

WL_FUZZ_TARGET(minisign_signature) {
    auto s = fw::minisign::read_signature(input);
    auto b = fw::minisign::read_signature_base64(input);
    fw::minisign::PublicKey key;  // all zeros: no signature can be valid under it
    for (auto* sig : {s ? &*s : nullptr, b ? &*b : nullptr}) {
        if (!sig) continue;
        WL_FUZZ_CHECK(sig->trusted_comment.find('\n') == std::string::npos);
        key.key_id = sig->key_id;
        const std::uint8_t data[] = {1, 2, 3};
        WL_FUZZ_CHECK(!fw::minisign::verify(key, *sig, data));
    }
}
