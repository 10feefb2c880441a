// The x-wl-meta header as a put reads it: a usable header value, form-decoded, then the
// strict description reader. What it accepts came from a NUL-free JSON text, and every field
// is valid UTF-8 (they become names on disk and in the record).
#include "localstore/meta.h"
#include "localstore/strict_json.h"
#include "localstore/text.h"

#include "fuzz/target.h"

namespace {

bool valid(const std::string& s) { return wl::localstore::valid_utf8(s) == s; }

}  // namespace

WL_FUZZ_TARGET(x_wl_meta) {
    using namespace wl::localstore;
    if (!header_usable(input)) return;
    const std::string decoded = decode_form_value(input);
    WL_FUZZ_CHECK(valid(decoded));
    auto m = read_meta(decoded);
    if (!m) return;
    WL_FUZZ_CHECK(decoded.find('\0') == std::string::npos);
    WL_FUZZ_CHECK(parse_strict(decoded).has_value());
    for (const std::string* f : {&m->id, &m->name, &m->workspace, &m->flow, &m->version, &m->sha, &m->org,
                                 &m->flow_id, &m->item, &m->item_id})
        WL_FUZZ_CHECK(valid(*f));
}
