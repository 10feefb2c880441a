/*
 * Reads address text as browsers do and writes it back in a normal form. parse_url takes off the
 * scheme, the fragment and the query, then splits the rest into authority and path; parse_host
 * handles the host and normalize_path the path segments. The host becomes an IPv6 literal, an IPv4
 * address, a mapped domain or, for schemes outside the special list, nearly the text as written. A
 * failure at any step gives an empty optional, not a partly filled Url. Apart from one ICU
 * instance made on first use, no state is kept between calls.
 */
#include "config/url.h"
#include "config/url_chars.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <vector>

namespace wl::config {
namespace {

using url_chars::is_alpha;
using url_chars::is_digit;
using url_chars::lower;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}


enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// Controls, DEL and bytes from 0x80 up are escaped in every set. '%' is in none, so an escape
// already in the text passes unchanged and is not doubled when serialized text is parsed again.
bool needs_encoding(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c >= 0x7F) return true;
    switch (set) {
        case EncodeSet::c0: return false;
        case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::special_query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
        case EncodeSet::path:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
                   c == '{' || c == '}';
        case EncodeSet::userinfo:
            return needs_encoding(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
                   c == '@' || (c >= '[' && c <= '^') || c == '|';
    }
    return false;
}

std::string percent_encode(std::string_view s, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (needs_encoding(c, set)) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

bool forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default: return false;
    }
}

bool forbidden_domain_char(unsigned char c) {
    return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One part of an IPv4 address: decimal, octal (leading 0) or hexadecimal (0x).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int base = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        base = 8;
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        int d = hex_value(c);
        if (d < 0 || d >= base) return std::nullopt;
        v = v * base + d;
        if (v > 0xFFFFFFFFull * 256) return v;  // large enough to fail the range check anyway
    }
    return v;
}

// n dots give n + 1 pieces, so the result has at least one and back() is valid on it. The pieces
// are views into `s` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// The last label alone decides whether a host is an IPv4 address, after one trailing dot is
// dropped. A host that passes here but fails parse_ipv4 is refused by parse_host, not taken as a
// name.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
           (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> nums;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        nums.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return std::nullopt;
    std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
    if (nums.back() >= limit) return std::nullopt;
    std::uint64_t v = nums.back();
    for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
    return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
           std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// An IPv6 literal read as browsers read it, written back in its shortest form: the access
// checks compare hosts as text, so "[0:0::1]" and "[::1]" must come out the same, and a text
// that only looks like an address ("[1:2:3:4:5:6:7:8:9]", "[::1::2]") is no host at all.
std::optional<std::string> parse_ipv6(std::string_view bracketed) {
    if (bracketed.size() < 2 || bracketed.back() != ']') return std::nullopt;
    const std::string_view in = bracketed.substr(1, bracketed.size() - 2);
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0, p = 0;
    std::optional<std::size_t> compress;
    auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
    // A literal may begin with "::" but not with a single colon. `compress` is the index of the
    // piece after the gap, and the gap itself uses up one piece, so "::" followed by eight pieces
    // is refused.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (p < in.size()) {
        if (piece == 8) return std::nullopt;
        if (in[p] == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        while (length < 4 && p < in.size() && hex_value(in[p]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0 || piece > 6) return std::nullopt;
            // The digits just read as hexadecimal are really the first decimal number of the IPv4
            // part, so reading goes back to its start.
            p -= length;
            int numbers_seen = 0;
            while (p < in.size()) {
                if (numbers_seen > 0) {
                    if (in[p] != '.' || numbers_seen >= 4) return std::nullopt;
                    ++p;
                }
                if (!is_digit(at(p))) return std::nullopt;
                std::optional<unsigned> v4;
                while (is_digit(at(p))) {
                    unsigned n = static_cast<unsigned>(in[p] - '0');
                    if (!v4) v4 = n;
                    else if (*v4 == 0) return std::nullopt;
                    else v4 = *v4 * 10 + n;
                    if (*v4 > 255) return std::nullopt;
                    ++p;
                }
                // Two numbers share a piece, the first in the high byte: "192.168" gives 192 * 256
                // + 168 = 0xC0A8. The piece index moves on after the second and the fourth.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        // A single colon must have something after it: "1:" is refused, while in "1::" the second
        // colon is left for the next turn, which reads it as the gap.
        if (at(p) == ':') {
            ++p;
            if (p >= in.size()) return std::nullopt;
        } else if (p < in.size()) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    // Pieces read after the gap move to the end of the array, last one first, and the zeros from
    // there fill the gap. "1::2" has its 2 at index 2 and compress is 2, so one swap puts it at
    // index 7. Without a gap all eight pieces must be written.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }

    // The first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> skip;
    // Starting at 1 leaves a single zero piece written as "0"; the strict comparison below keeps
    // the first of two equally long runs.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            skip = i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (skip && i >= *skip && i < *skip + best) {
            // The piece before the run has already written its colon, so one more makes "::"; at
            // index 0 there is none yet and both are needed.
            if (i == *skip) out += i == 0 ? "::" : ":";
            continue;
        }
        std::string digits;
        for (unsigned v = address[i]; v != 0 || digits.empty(); v >>= 4) digits.insert(digits.begin(), kHex[v & 15]);
        out += digits;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// An xn-- label is ASCII but stands for encoded Unicode that ICU has to check, so it keeps
// domain_to_ascii off its plain lower-case path.
bool has_ace_label(std::string_view domain) {
    for (auto label : split_dots(domain))
        if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-')
            return true;
    return false;
}

// A domain as a browser looks it up: UTS #46 mapping and checks, non-transitional (so "ß"
// stays "ß" and "faß.example" is not "fass.example"), with the joiner and bidi rules, letters
// outside ASCII in their xn-- form. Hyphen placement and DNS lengths are no concern of an
// address, and neither are the STD3 rules: the forbidden code points are checked after.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // Plain ASCII without an xn-- label maps to its lower case and nothing else, which is the
    // path every platform address takes.
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && !has_ace_label(domain)) {
        std::string out(domain);
        for (char& c : out) c = lower(c);
        return out;
    }
    if (domain.size() > INT32_MAX / 4) return std::nullopt;
    // The instance is immutable and may be used from every thread at once.
    static UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* u = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        return U_FAILURE(status) ? nullptr : u;
    }();
    if (!idna) return std::nullopt;
    // A first guess at the size. If it is too small, ICU reports the needed length in n and the
    // second attempt uses that; a second overflow fails.
    std::string out(domain.size() * 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        // ICU reports an invalid name in info.errors while status still says success, so both are
        // tested. Empty labels are ignored here, and the plain ASCII path lets them through as
        // well.
        if (info.errors & ~kIgnored) return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') return parse_ipv6(input);
    // Other schemes keep the host's case and its escapes; a forbidden character refuses it, and
    // only controls and non-ASCII bytes are escaped.
    if (!special) {
        for (char c : input)
            if (forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
        return percent_encode(input, EncodeSet::c0);
    }
    // Escapes are decoded first, so "%e2%98%83" is the snowman it spells.
    auto domain = domain_to_ascii(percent_decode(input));
    if (!domain || domain->empty()) return std::nullopt;
    // This check must follow the decoding: "a%2Fb" has become "a/b" and is refused for its slash.
    // '%' is refused too, so "%2541", decoded once to "%41", does not pass as a host.
    for (char c : *domain) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || forbidden_domain_char(u)) return std::nullopt;
    }
    if (ends_in_number(*domain)) return parse_ipv4(*domain);
    return domain;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// An escaped dot counts as a dot, in either case of the letter; otherwise "/a/%2e%2e/b" would keep
// a step up that browsers resolve.
bool is_double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    if (s.size() == 4) {
        std::string l;
        for (char c : s) l.push_back(lower(c));
        return l == ".%2e" || l == "%2e.";
    }
    return s.size() == 6 && (s[0] == '%' && s[3] == '%') && lower(s[2]) == 'e' && lower(s[5]) == 'e' &&
           s[1] == '2' && s[4] == '2';
}

// "/a/./b/../c" -> "/a/c", as a browser resolves a path.
std::string normalize_path(std::string_view raw, bool special) {
    std::vector<std::string> segs;
    std::string_view rest = raw.substr(1);
    for (;;) {
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        bool last = slash == std::string_view::npos;
        // ".." at the root removes nothing: "/../a" gives "/a". A dot segment in last place leaves
        // an empty one behind to keep the trailing slash: "/a/b/.." gives "/a/".
        if (is_double_dot(seg)) {
            if (!segs.empty()) segs.pop_back();
            if (last) segs.emplace_back();
        } else if (is_single_dot(seg)) {
            if (last) segs.emplace_back();
        } else {
            segs.push_back(percent_encode(seg, EncodeSet::path));
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::string out;
    for (auto& s : segs) out.append("/").append(s);
    if (out.empty() && special) out = "/";
    return out;
}

}  // namespace

// One pass only: both digits are skipped after decoding, so "%2541" gives "%41" and not "A". A
// broken escape such as "%4" or "%zz" stays as written. The result may hold any byte, a zero or a
// slash included.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
    if (s == "http" || s == "ws") return 80;
    if (s == "https" || s == "wss") return 443;
    if (s == "ftp") return 21;
    return std::nullopt;
}

// parse_url leaves `port` empty when it is the scheme's default, so https with port 443 written
// and https without a port have the same origin.
std::string Url::origin() const {
    std::string o = scheme + "://" + host;
    if (port) o += ":" + std::to_string(*port);
    return o;
}

std::string Url::serialize() const {
    std::string s = scheme + ":";
    // For "foo:/.//x" the parsed path is "//x"; it is written as "/.//x", so parsing the result
    // gives the same path again.
    if (has_authority) {
        s += "//";
        if (!username.empty() || !password.empty()) {
            s += username;
            if (!password.empty()) s += ":" + password;
            s += "@";
        }
        s += host;
        if (port) s += ":" + std::to_string(*port);
    } else if (path.starts_with("//")) {
        // Without the dot the first empty segment would read back as an authority.
        s += "/.";
    }
    s += path;
    if (query) s += "?" + *query;
    if (fragment) s += "#" + *fragment;
    return s;
}

std::optional<Url> parse_url(std::string_view text) {
    // Outer spaces and controls go, and tabs and line breaks anywhere, as browsers do.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    input.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

    Url url;
    auto colon = input.find(':');
    // There is no base address to resolve against, so text without a scheme is refused.
    // "localhost:8080" is not: it reads as the scheme "localhost" with the path "8080".
    if (colon == std::string::npos || colon == 0 || !is_alpha(input[0])) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = input[i];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        url.scheme.push_back(lower(c));
    }
    std::string_view rest = std::string_view(input).substr(colon + 1);
    const bool special = is_special_scheme(url.scheme);
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    // Fragment and query come off first; the rest is authority and path.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::fragment);
        rest = rest.substr(0, hash);
    }
    std::optional<std::string_view> raw_query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        raw_query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }

    bool authority = false;
    // For these schemes any number of slashes, even none, leads to a host. The others have an
    // authority only after two slashes, and a third one already begins the path.
    if (special && url.scheme != "file") {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        authority = true;
    } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        authority = true;
    }

    if (authority) {
        url.has_authority = true;
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        // The authority ends at the first slash, and for special schemes a backslash is one: after
        // "https:", the text "//a\@b" has the host "a", not "b".
        std::string_view auth = rest.substr(0, end);
        rest.remove_prefix(end);
        if (url.scheme == "file") {
            // A file address has a host and nothing else: "@" and ":" are no host characters.
            if (!auth.empty()) {
                auto h = parse_host(auth, true);
                if (!h) return std::nullopt;
                url.host = *h == "localhost" ? "" : *h;
            }
        } else {
            // The last '@' ends the user part: "a@b@h" has the host "h" and the user name "a%40b".
            if (auto at = auth.rfind('@'); at != std::string_view::npos) {
                std::string_view info = auth.substr(0, at);
                auth.remove_prefix(at + 1);
                auto c = info.find(':');
                url.username = percent_encode(info.substr(0, c), EncodeSet::userinfo);
                if (c != std::string_view::npos) url.password = percent_encode(info.substr(c + 1), EncodeSet::userinfo);
                if (auth.empty()) return std::nullopt;
            }
            std::string_view host_text = auth;
            std::size_t bracket_end = auth.rfind(']');
            auto port_colon = auth.rfind(':');
            // Colons inside an IPv6 literal mark no port: in "[::1]" the last colon stands before
            // the bracket, in "[::1]:8080" after it.
            if (port_colon != std::string_view::npos && (bracket_end == std::string_view::npos || port_colon > bracket_end)) {
                host_text = auth.substr(0, port_colon);
                // A port, even an empty one, needs a host before it.
                if (host_text.empty()) return std::nullopt;
                std::string_view port_text = auth.substr(port_colon + 1);
                if (!port_text.empty()) {
                    unsigned long v = 0;
                    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
                    // from_chars stops at the first character that is no digit, so the end pointer
                    // must have reached the end of the text: "80x" is refused, and so is a number
                    // above 65535.
                    if (ec != std::errc() || p != port_text.data() + port_text.size() || v > 65535) return std::nullopt;
                    if (default_port(url.scheme) != static_cast<std::uint16_t>(v)) url.port = static_cast<std::uint16_t>(v);
                }
            }
            if (host_text.empty()) {
                if (special) return std::nullopt;
            } else {
                auto h = parse_host(host_text, special);
                if (!h) return std::nullopt;
                url.host = std::move(*h);
            }
        }
    } else if (url.scheme == "file") {
        url.has_authority = true;  // file:/x and file:x both get an empty host
    }

    std::string path(rest);
    if (special)
        for (char& c : path)
            if (c == '\\') c = '/';
    // With an authority or a leading slash the path is made of segments; anything else, such as
    // "mailto:a@b", is one opaque text in which dot segments are not resolved.
    if (url.has_authority || (!path.empty() && path.front() == '/')) {
        if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
        url.path = (path == "/" && !special && rest.empty()) ? std::string() : normalize_path(path, special);
    } else {
        url.path = percent_encode(path, EncodeSet::c0);
    }
    if (raw_query) url.query = percent_encode(*raw_query, special ? EncodeSet::special_query : EncodeSet::query);
    return url;
}

}  // namespace wl::config
