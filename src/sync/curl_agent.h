#pragma once
// The agent of a pass over libcurl: one easy handle, kept for every request of the pass so
// that its connections are reused.
#include "sync/exchange.h"

#include <memory>

namespace wl::sync {

// Connects within `connect`; a transfer that moves less than one byte a second for `read`
// (or `write`, the longer of the two counts) is cut. No overall time-out, no redirects.
std::unique_ptr<Agent> make_curl_agent(const AgentTimeouts& timeouts);

}  // namespace wl::sync
