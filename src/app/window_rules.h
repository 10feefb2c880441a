#pragma once
// The navigation hooks of part windows: where their pages may go, what happens to addresses
// they may not show or that belong to another part's window, and the offline page that
// replaces a page the platform could not be reached for. Main thread.
#include <string>
#include <string_view>

#include "app/navigation.h"
#include "framework/app.h"

namespace wl {

// The navigation policy of the part window `label`: a navigation or a new-window request of
// its page is let through, sent to the system browser, or handed to the window that owns it.
fw::NavigationPolicy part_navigation_policy(fw::App& app, std::string label);

// The hook that sends a part window whose page failed for want of a connection to the offline
// view of the start page, which returns to the page by itself. Any other failure leaves the
// window on an empty page (the hook answers false).
fw::LoadFailedHook offline_redirect(fw::App& app);

// The reason of a failed load as the rules know it.
LoadError load_error_of(const fw::LoadFailure& failure);

// Hands an address to the system's default handler of its scheme; a failure is only logged.
void open_in_browser(std::string_view url);

}  // namespace wl
