/*
 * Turns a failed exchange into the error a sync request reports, quoting only the start of the
 * reply's body, and finds reply headers whatever their case.
 */
#include "sync/exchange.h"

#include "base/json_text.h"

#include <algorithm>
#include <cctype>

namespace wl::sync {

// When a name occurs twice, the first in list order wins.
std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (std::ranges::equal(key, name, [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return value;
    }
    return std::nullopt;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
        // Steps over a lead byte, then its continuation bytes, so no character is split: "é1" with
        // count 1 ends at i = 2.
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i);
}

SyncError map_http_result(const HttpOutcome& failed) {
    if (!failed) return SyncError::offline();
    if (failed->status == 401) return SyncError::needs_key();
    // A body in another encoding still says something: its bad bytes become U+FFFD.
    const std::string body = base::valid_utf8(failed->body);
    // The view points into body, so it is copied while body lives.
    return SyncError::failed(std::to_string(failed->status) + " " +
                             std::string(first_chars(body, 200)));
}

}  // namespace wl::sync
