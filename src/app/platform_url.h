#pragma once
#include "config/url.h"

namespace wl {

// The platform address: WEFTLANE_URL when it is set, valid UTF-8 and an absolute URL (any
// scheme), else the built-in address. Read at every call, never cached; any thread.
config::Url platform_url();

}  // namespace wl
