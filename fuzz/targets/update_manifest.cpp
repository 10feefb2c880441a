// The update host's manifest: whatever it sends gives a manifest or an error, an accepted one
// has a semantic version and a package, and an accepted answer holds no NUL byte (the JSON
// library would take one for the end and leave what follows unread).
#include "framework/semver.h"
#include "framework/update_manifest.h"

#include "fuzz/target.h"

WL_FUZZ_TARGET(update_manifest) {
    auto m = fw::parse_update_manifest(input, {"linux-x86_64-tgz", "linux-x86_64"});
    if (!m) return;
    WL_FUZZ_CHECK(input.find('\0') == std::string_view::npos);
    WL_FUZZ_CHECK(fw::parse_semver(m->version).has_value());
    auto v = fw::parse_semver(m->version);
    WL_FUZZ_CHECK(fw::compare_semver(*v, *v) == 0);
}
