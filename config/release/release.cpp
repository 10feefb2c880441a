// A release's own value: its version. Each program links exactly one release object: the
// client's is made from the project's version; a program of another version (built for
// trying updates) links the same libraries with one of its own, which then stands in for
// this archive's member.
#include "config/description.h"

#ifndef WL_RELEASE_VERSION
#error "a release object names its version"
#endif

namespace wl::config {

namespace {
constexpr std::string_view kText = WL_RELEASE_VERSION;
static_assert(parse_semver(kText), "a release's version is major.minor.patch");
}  // namespace

constinit const std::string_view kVersion = kText;
constinit const SemVer kPackageVersion = *parse_semver(kText);

}  // namespace wl::config
