#pragma once
// The small part of WHATWG URL parsing that the client needs: absolute addresses only, with
// the scheme and host lower-cased and a scheme's default port dropped, so origins compare as
// browsers compare them (backslashes, tabs and host rules as a browser reads them).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wl::config {

struct Url {
    std::string scheme;    // lower-case, without ":"
    bool has_authority = false;
    std::string username;  // as written (percent-encoded)
    std::string password;
    std::string host;      // lower-case ASCII for special schemes; "[...]" for IPv6; may be empty
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string path;      // "/..." for special schemes; opaque text for a mailto:-like URL
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    // An address that cannot take a relative path (mailto:x, data:...).
    bool opaque_path() const { return !has_authority && (path.empty() || path.front() != '/'); }
    // scheme "://" host [":" port]
    std::string origin() const;
    std::string serialize() const;
};

// http, https, ws, wss, ftp and file: the schemes with a host and "/" paths.
bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute address; nothing when the text is no absolute URL or breaks a host rule.
// The host of a special address is the ASCII form a browser looks up ("faß.example" is
// "xn--fa-hia.example", full-width letters are their ASCII selves), so two addresses that
// reach the same site compare equal and a look-alike of a name stays apart from it.
std::optional<Url> parse_url(std::string_view text);

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is. The result is
// bytes: it need not be UTF-8.
std::string percent_decode(std::string_view s);

// Resolves a reference against a base as a browser does: a text with a scheme stands alone
// (except one with the base's own special scheme, which is read as relative), two leading
// slashes replace the host, one the path, "?" the query, "#" the fragment, and anything else
// is a path relative to the base's folder with "." and ".." segments applied. On a special
// base a backslash counts as a slash outside query and fragment, so "/\evil.example" names
// another host. Tabs and line breaks anywhere and outer spaces and controls are dropped
// first. Nothing when the result is no valid address or the base takes no relative
// reference (mailto:x takes only a fragment).
std::optional<Url> resolve_url(const Url& base, std::string_view ref);

}  // namespace wl::config
