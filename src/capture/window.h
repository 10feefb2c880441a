#pragma once
// A capture from start to the shown capture window: the capture thread grabs and stores the
// shot, the main thread lays the one reused capture window over the captured monitor, and a
// watchdog per showing makes the window again once if its page does not answer in time, then
// gives up and drops the shot.
#include "capture/services.h"

namespace wl::capture {

// Starts one capture on a thread of its own and returns at once.
void capture_start(const ServicesRef& s);
void run_capture_thread(const ServicesRef& s);

// Main thread. `attempt` is 0 for a capture's first showing, 1 after the window was made again.
void show_capture_window(const ServicesRef& s, const ShotRegion& region, int attempt);
void place_capture_window(const ServicesRef& s, const ShotRegion& region);
bool open_capture_window(const ServicesRef& s);
void ensure_capture_window(const ServicesRef& s);
void recover_capture_window(const ServicesRef& s, const ShotRegion& region, int attempt, std::uint64_t showing);

// The start script of the capture and pin windows: window.__WEFTLANE_DESKTOP__ = {...};
std::string desktop_start_script(std::string_view part, std::string_view version);

}  // namespace wl::capture
