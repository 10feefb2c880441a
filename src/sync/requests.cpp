/*
 * Builds and sends a pass's keyed requests, turns their outcomes into values or errors, and holds
 * the address and time stamp helpers around them. The requests here go out through send_keyed,
 * which hands them to the agent in the context. post_json joins send_json to platform_json_reply,
 * which rules out a failed exchange first, then an incomplete body, and only then parses.
 * download_file shares the first of these checks but streams the body to a sink and judges size,
 * sink and completeness once the transfer is over. The address and time functions keep no state
 * and work on their arguments alone.
 */
#include "sync/requests.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace wl::sync {

std::string escape_url_part(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Judged over the whole text before the loop: "a.b" keeps its dot, while ".." becomes
    // "%2E%2E".
    const bool dots_only = std::ranges::all_of(text, [](char c) { return c == '.'; });
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !dots_only);
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string platform_url(std::string_view base, std::string_view path) {
    while (base.ends_with('/')) base.remove_suffix(1);
    std::string url(base);
    url += path;
    return url;
}

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The host of an absolute http(s) address, lower-cased, without port or brackets' content
// changed; "" when there is none.
std::string host_of(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.starts_with('[')) return lower(rest.substr(0, rest.find(']') + 1));
    return lower(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 written as four decimal numbers.
    if (!host.starts_with("127.")) return false;
    // The prefix alone is not enough: a DNS name may also begin with "127.", and its first letter
    // ends the check here.
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return dots == 3;
}

}  // namespace

bool is_loopback_http(std::string_view url) {
    return lower(url.substr(0, 7)) == "http://" && is_loopback_host(host_of(url));
}

bool storage_url_allowed(std::string_view base, std::string_view url) {
    const std::string scheme = lower(url.substr(0, url.find(':') == std::string_view::npos ? 0 : url.find(':') + 3));
    if (scheme == "https://") return !host_of(url).empty();
    if (scheme == "http://") return is_loopback_http(base) && !host_of(url).empty();
    return false;
}

std::expected<nlohmann::json, std::string> read_json_reply(std::string_view body) {
    // The JSON library takes a NUL byte for the end of the text and would leave whatever
    // follows it unread; no JSON text holds one.
    if (auto nul = body.find('\0'); nul != std::string_view::npos)
        return std::unexpected("Failed to read JSON: NUL byte at offset " + std::to_string(nul));
    // The parser reports bad text by throwing; callers get it as an error value instead.
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string("Failed to read JSON: ") + e.what());
    }
}

HttpOutcome send_keyed(const RequestContext& context, HttpRequest request) {
    request.headers.emplace_back("authorization", "Bearer " + context.key);
    return context.agent.perform(request);
}

// Does not look at `complete`: a 2xx reply with a cut body yields nothing here, so callers test
// that themselves before using the body.
std::optional<SyncError> platform_failure(const HttpOutcome& outcome) {
    if (!outcome) return map_http_result(outcome);
    // A redirect is not followed (it could take the key elsewhere), so it is no success.
    if (outcome->status < 200 || outcome->status >= 300) return map_http_result(outcome);
    return std::nullopt;
}

// Strings in `body` must be valid UTF-8, since dump() throws on other bytes and the exception
// would pass through to the caller.
HttpOutcome send_json(const RequestContext& context, std::string method, std::string_view path,
                      const nlohmann::json& body) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = platform_url(context.base, path);
    request.headers.emplace_back("content-type", "application/json");
    // Compact, and the library's objects keep their members in ascending byte order.
    request.body = body.dump();
    request.send_once = true;
    return send_keyed(context, std::move(request));
}

SyncResult<nlohmann::json> platform_json_reply(const HttpOutcome& outcome) {
    if (auto failure = platform_failure(outcome)) return std::unexpected(*failure);
    if (!outcome->complete) {
        // Longer than a reply may be: the agent cut it at its limit, which no retry mends.
        const auto announced = outcome->header("content-length");
        // Either sign is enough: the bytes that came, or the announced length. An announcement
        // that is no number reads as 0 and leaves the decision to the bytes.
        if (outcome->body_bytes >= kMaxReplyBody ||
            (announced && std::strtoull(announced->c_str(), nullptr, 10) > kMaxReplyBody))
            return std::unexpected(SyncError::failed("Failed to read JSON: the reply is larger than 64 MiB"));
        return std::unexpected(SyncError::offline());
    }
    auto value = read_json_reply(outcome->body);
    if (!value) return std::unexpected(SyncError::failed(value.error()));
    return std::move(*value);
}

SyncResult<nlohmann::json> post_json(const RequestContext& context, std::string_view path,
                                     const nlohmann::json& body) {
    return platform_json_reply(send_json(context, "POST", path, body));
}

// The sink may already hold part of the content when an error comes back, so the caller must
// discard what it wrote unless a byte count is returned.
SyncResult<std::uint64_t> download_file(const RequestContext& context, std::string_view id,
                                        const std::function<bool(std::span<const char>)>& sink) {
    HttpRequest request;
    request.method = "GET";
    request.url = platform_url(context.base, "/api/files/" + escape_url_part(id));
    // The agent cuts a body only when more than this follows.
    request.max_body = kMaxDownloadBytes;
    bool sink_refused = false;
    bool over_limit = false;
    std::uint64_t got = 0;
    request.on_body = [&](std::span<const char> piece) {
        got += piece.size();
        if (!sink(piece)) {
            sink_refused = true;
            return false;
        }
        return true;
    };
    auto outcome = send_keyed(context, std::move(request));
    if (auto failure = platform_failure(outcome)) return std::unexpected(*failure);
    if (auto announced = outcome->header("content-length");
        announced && std::strtoull(announced->c_str(), nullptr, 10) > kMaxDownloadBytes)
        over_limit = true;
    // A whole body of exactly 2 GiB passes; reaching that count with the transfer incomplete means
    // more was to follow.
    if (!outcome->complete && got >= kMaxDownloadBytes) over_limit = true;
    if (over_limit) return std::unexpected(SyncError::failed("the file is larger than 2 GiB"));
    // Must come before the completeness test: a refusal by the sink stops the transfer, which
    // would otherwise be reported as being offline.
    if (sink_refused) return std::unexpected(SyncError::failed("the file could not be written"));
    if (!outcome->complete) return std::unexpected(SyncError::offline());
    return got;
}

namespace {

// A field at [from, from + length): an optional sign and at least one ASCII digit.
std::optional<std::int64_t> field(std::string_view text, std::size_t from, std::size_t length) {
    // `length` must be at least 1, because front() needs a character. The sign counts towards the
    // width: "+5" in a field of two reads as 5, and a lone "-" is refused.
    if (from + length > text.size()) return std::nullopt;
    std::string_view f = text.substr(from, length);
    bool negative = false;
    if (f.front() == '+' || f.front() == '-') {
        negative = f.front() == '-';
        f.remove_prefix(1);
    }
    if (f.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : f) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

// Rounds towards minus infinity, where C++ division rounds towards zero: -1 by 400 gives -1, not
// 0. This keeps the year within its era at 0 to 399 for negative years too.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

std::int64_t parse_rfc3339_seconds(std::string_view text) {
    if (text.size() < 19) return 0;
    auto year = field(text, 0, 4), month = field(text, 5, 2), day = field(text, 8, 2);
    auto hour = field(text, 11, 2), minute = field(text, 14, 2), second = field(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return 0;
    // Years are counted from March, so a leap day falls at the end and shifts no later month;
    // January and February belong to the year before.
    const std::int64_t m = *month >= 3 ? *month - 3 : *month + 9;
    const std::int64_t y = *month < 3 ? *year - 1 : *year;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - 400 * era;
    // For 2024-05-01, era is 5, yoe 24 and m 2: 730485 + 8760 + 6 - 0 + 61 + 1 - 719469 = 19844
    // days since 1970.
    const std::int64_t days = 146'097 * era + 365 * yoe + yoe / 4 - yoe / 100 + (153 * m + 2) / 5 + *day - 719'469;
    const std::int64_t seconds = days * 86'400 + *hour * 3'600 + *minute * 60 + *second;

    const auto sign_at = text.find_last_of("+-");
    // The hyphens of the date lie before position 19, so a sign found there is no offset and the
    // time counts as UTC. Fractions of a second are dropped.
    if (sign_at == std::string_view::npos || sign_at < 19) return seconds;
    auto off_hours = field(text, sign_at + 1, 2), off_minutes = field(text, sign_at + 4, 2);
    if (!off_hours || !off_minutes) return seconds;
    const std::int64_t offset = *off_hours * 3'600 + *off_minutes * 60;
    // Local time east of UTC is ahead of it, so 10:00 at +02:00 loses 7200 seconds and becomes
    // 08:00 UTC.
    return text[sign_at] == '+' ? seconds - offset : seconds + offset;
}

}  // namespace wl::sync
