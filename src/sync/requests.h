#pragma once
// The requests of a pass to the platform's sync API and the rules they share: the address
// built from the base, the bearer key, compact JSON bodies with sorted members, and what a
// failed exchange means.
#include "sync/exchange.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wl::sync {

// What the requests of one pass take from it.
struct RequestContext {
    std::string base;                     // the platform's web address
    std::string key;                      // the sync key, sent as a bearer credential
    std::filesystem::path store_folder;   // `.weftlane` of the sync folder (uploads.json)
    Agent& agent;                         // every request of the pass goes through it
    // Shows what is being sent (`current` of the status); nothing clears it.
    std::function<void(std::optional<std::string>)> set_current{};
    // Waits between the attempts of one part; empty: sleeps for real.
    std::function<void(std::chrono::milliseconds)> wait{};
};

// Letters, digits and "-._~" stay, every other byte becomes %XX; a text made of dots only is
// encoded whole, so that it can never climb out of its place in a path.
std::string escape_url_part(std::string_view text);

// The base without its trailing "/"s, then `path` (which starts with "/").
std::string platform_url(std::string_view base, std::string_view path);

// True for an "http:" address of this machine (localhost, 127.0.0.0/8, [::1]).
bool is_loopback_http(std::string_view url);

// A storage address handed out by the platform: https, or http when the platform itself is
// on this machine over http (the local platform of the tests). Anything else would send the
// content in the clear, or somewhere no web client should go.
bool storage_url_allowed(std::string_view base, std::string_view url);

// POST of `body` to the platform's `path`; the reply read as one JSON value.
SyncResult<nlohmann::json> post_json(const RequestContext& context, std::string_view path,
                                     const nlohmann::json& body);

// `body` sent to the platform's `path` by `method` as a request that changes it: keyed,
// compact with sorted members, and sent once.
HttpOutcome send_json(const RequestContext& context, std::string method, std::string_view path,
                      const nlohmann::json& body);

// The platform's reply to a JSON request, read as one JSON value: a failed exchange as
// map_http_result gives it, a reply cut short as Offline (the exchange broke off; what the
// platform did is known only from its next state).
SyncResult<nlohmann::json> platform_json_reply(const HttpOutcome& outcome);

// The largest body a download takes.
inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{2} << 30;

// GET of a file's content, handed to `sink` as it arrives (false from it stops the
// transfer). Returns the number of bytes. A body cut short, shorter than announced or over
// kMaxDownloadBytes never passes as the whole file.
SyncResult<std::uint64_t> download_file(const RequestContext& context, std::string_view id,
                                        const std::function<bool(std::span<const char>)>& sink);

// Seconds since 1970 of the platform's time stamps (2024-05-01T10:00:00Z and its offsets);
// 0 when the text cannot be read.
std::int64_t parse_rfc3339_seconds(std::string_view text);

// Reads a reply body as one JSON value, JSON whitespace around it at most (a byte-order mark
// before it passes); the error text starts with "Failed to read JSON: ".
std::expected<nlohmann::json, std::string> read_json_reply(std::string_view body);

// The keyed request itself: the bearer header added, the outcome as the agent gave it.
HttpOutcome send_keyed(const RequestContext& context, HttpRequest request);

// A reply that is no success (no answer, 300 and above, or cut short) as a SyncError;
// nothing for a whole 2xx reply.
std::optional<SyncError> platform_failure(const HttpOutcome& outcome);

}  // namespace wl::sync
