#pragma once
// The bodies of the capture page commands. capture_screen runs off the main thread (it may
// grab); the others run on the main thread.
#include "capture/services.h"
#include "framework/invoke.h"

#include <expected>
#include <string>
#include <string_view>

namespace wl::capture {

// The stored picture when it is fresh; else a new grab taken with the calling window hidden,
// when that window is visible; else "nothing yet".
[[nodiscard]] std::expected<fw::Bytes, std::string> capture_screen(const ServicesRef& s, Shot& shot,
                                                                   std::string_view calling_window);
fw::Json capture_windows(Shot& shot);
void capture_close(const ServicesRef& s, Shot& shot);

}  // namespace wl::capture
