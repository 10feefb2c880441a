/*
 * Decides which part windows count as the remembered session, what a plain start shows and where
 * the main window reopens. The functions work on lists and URLs handed to them; the only shared
 * state is the quitting flag, which callers pass to record_session_change as a value.
 */
#include "app/session.h"

#include "app/navigation.h"
#include "app/parts.h"

#include <algorithm>
#include <atomic>

namespace wl {
namespace {

// Atomic, so it can be set and read on different threads without a lock.
std::atomic<bool> g_quitting{false};

}  // namespace

bool quitting() { return g_quitting.load(); }
void set_quitting() { g_quitting.exchange(true); }

bool record_session_change(std::vector<std::string>& session, std::string_view label, bool open, bool separate,
                           bool quitting) {
    if (quitting || !separate) return false;
    const bool listed = std::ranges::find(session, label) != session.end();
    // Opening a listed part or closing an unlisted one changes nothing, so the caller need not
    // save.
    if (open == listed) return false;
    if (open)
        session.emplace_back(label);
    else
        std::erase(session, label);
    return true;
}

bool part_still_open(const std::vector<std::string>& others, std::string_view closed, std::string_view part) {
    return std::ranges::any_of(others, [&](const std::string& l) {
        // `closed` is skipped in case its label is still in the list. Several windows can stand
        // for one part, so the part labels are compared, not the window labels.
        return l != closed && is_part_label(l) && part_info(l).label == part;
    });
}

std::optional<std::vector<std::string>> startup_parts(std::string_view startup,
                                                      const std::vector<std::string>& session,
                                                      const std::vector<std::string>& selected) {
    if (startup != "restore" && startup != "selected") return std::nullopt;
    // Filtering comes before the empty test, so a list holding only unknown labels also gives
    // nothing.
    auto parts = keep_part_labels(startup == "restore" ? session : selected);
    if (parts.empty()) return std::nullopt;
    return parts;
}

std::string main_reopen_path(const std::optional<config::Url>& current, const config::Url& platform) {
    if (current && is_platform_url(*current, platform)) {
        std::string path = path_of_url(*current);
        // A platform page owned by another part, such as "/dashboard/chat", falls through to
        // "/dashboard".
        if (part_for_path(path) == "main") return path;
    }
    return "/dashboard";
}

}  // namespace wl
