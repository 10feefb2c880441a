/*
 * Parses an absolute address into a lower-case scheme and a rebuilt href, or gives nothing when a
 * part is refused. For http, https, ws, wss and ftp the text is cut into credentials, host, port,
 * path, query and fragment, each is normalised by its own rule, and the parts are joined again, so
 * several spellings of one address come out alike. Unless bracketed, the host is percent-decoded,
 * converted to ASCII and, when its last label is a number, required to be an IPv4 address.
 */
#include "commands/url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <vector>

namespace wl::commands {

namespace {

// Setting bit 0x20 maps A-Z onto a-z, so one range covers both cases.
bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

enum class Set { fragment, query, path, userinfo };

// The percent sign is in none of the sets, so an escape already in the text, such as %20, is
// copied and not encoded twice.
bool needs_encoding(unsigned char c, Set set) {
    // This covers each byte of a multi-byte UTF-8 character, so é becomes %C3%A9.
    if (c < 0x20 || c > 0x7E) return true;
    auto in = [c](std::string_view s) { return s.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case Set::fragment: return in(" \"<>`");
        case Set::query: return in(" \"#<>'");
        case Set::path: return in(" \"#<>?`{}");
        case Set::userinfo: return in(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

void append_encoded(std::string& out, std::string_view s, Set set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Bytes are taken as unsigned, since a negative char shifted right would index before the
    // start of kHex.
    for (unsigned char c : s) {
        if (needs_encoding(c, set)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A percent sign without two hex digits after it is copied as it stands: "%41%4" gives
        // "A%4".
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
            hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// One IPv4 part: decimal, 0x hex or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // So "0x7f" is 127 and "010" is 8, while a lone "0" stays decimal. A bare "0x" leaves no
    // digits and counts as 0.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char c : s) {
        int d = hex_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        // The cap below keeps v at about 2^40 before each multiplication, so the 64-bit product
        // cannot overflow.
        v = v * radix + d;
        if (v > 0xFFFFFFFFull * 256) return v;  // far too big already; the caller refuses it
    }
    return v;
}

std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The loop runs one step past the end to emit the last part. Even an empty host yields one
    // part, which ends_in_number relies on when it calls back().
    for (std::size_t i = 0; i <= host.size(); ++i)
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    // One trailing dot is ignored, so "1.2.3.4." has four parts.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

// Decides whether a host must be an IPv4 address. "foo.1" says yes and is then refused by
// ipv4_host because of "foo", whereas "1.foo" remains a domain name.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    std::string_view last = parts.back();
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_host(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> nums;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        nums.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return std::nullopt;
    // The last part fills the bytes that the others leave: with four parts it must be below 256,
    // with two below 2^24, and alone below 2^32.
    std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
    if (nums.back() >= limit) return std::nullopt;
    std::uint64_t v = nums.back();
    // Earlier parts take the top bytes in order: "127.1" gives 127 << 24 plus 1, written as
    // 127.0.0.1.
    for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
           "." + std::to_string(v & 255);
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // A result longer than this buffer makes ICU set a failure status, and the host is refused.
    std::array<char, 1024> buf{};
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), buf.data(),
                                       static_cast<int32_t>(buf.size()), &info, &status);
    // Closed before the status is looked at, so the handle is released on failure too.
    uidna_close(idna);
    if (U_FAILURE(status)) return std::nullopt;
    // Hyphen placement and DNS lengths are not checked for addresses.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU reports faults in the name itself through info.errors and not through status, so both
    // need testing.
    if (info.errors & ~kIgnored) return std::nullopt;
    std::string out(buf.data(), static_cast<std::size_t>(n));
    if (out.empty()) return std::nullopt;
    // Checked after decoding and conversion, because an escape can bring a delimiter in: "a%2Fb"
    // becomes "a/b", which would shift the host's end in the rebuilt address.
    for (unsigned char c : out)
        if (c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
            return std::nullopt;
    return out;
}

std::optional<std::string> parse_host(std::string_view input) {
    if (input.empty()) return std::nullopt;
    if (input.front() == '[') {
        // A bracketed host is kept as written apart from lower case, provided it holds only hex
        // digits, colons and dots.
        if (input.back() != ']' || input.size() < 4) return std::nullopt;
        std::string out = "[";
        for (char c : input.substr(1, input.size() - 2)) {
            if (hex_value(c) < 0 && c != ':' && c != '.') return std::nullopt;
            out += lower(c);
        }
        return out + "]";
    }
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return std::nullopt;
    if (ends_in_number(*ascii)) return ipv4_host(*ascii);
    return ascii;
}

// Resolves "." and ".." segments (also written %2e) as the path is rebuilt.
std::string normalise_path(std::string_view path) {
    std::vector<std::string> segs;
    auto is_dot = [](std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; };
    // Lengths 2 to 6 span the accepted spellings, from ".." to "%2e%2e", in either letter case.
    auto is_dotdot = [&](std::string_view s) {
        if (s.size() < 2 || s.size() > 6) return false;
        std::string l;
        for (char c : s) l += lower(c);
        return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
    };
    // The path starts at its first separator, which opens the first segment.
    if (!path.empty()) path.remove_prefix(1);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        // A backslash separates segments just as a slash does, and is written back as a slash.
        if (i != path.size() && path[i] != '/' && path[i] != '\\') continue;
        std::string_view seg = path.substr(start, i - start);
        bool last = i == path.size();
        if (is_dotdot(seg)) {
            // At the root there is nothing to remove, so extra ".." segments have no effect:
            // "/../a" gives "/a".
            if (!segs.empty()) segs.pop_back();
            // A final dot segment leaves an empty one behind to keep the closing slash: "/a/b/.."
            // becomes "/a/".
            if (last) segs.emplace_back();
        } else if (is_dot(seg)) {
            if (last) segs.emplace_back();
        } else {
            std::string enc;
            append_encoded(enc, seg, Set::path);
            segs.push_back(std::move(enc));
        }
        start = i + 1;
    }
    std::string out;
    for (const auto& s : segs) out += "/" + s;
    return out.empty() ? "/" : out;
}

}  // namespace

std::optional<ParsedUrl> parse_absolute_url(std::string_view text) {
    // Leading and trailing controls and blanks go; tabs and newlines anywhere are dropped.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string s;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') s += c;

    if (s.empty() || !is_alpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
    // Starts at 1 because the first character, which must be a letter, has just been checked.
    std::size_t colon = 1;
    while (colon < s.size() && (is_alpha(static_cast<unsigned char>(s[colon])) || is_digit(static_cast<unsigned char>(s[colon])) ||
                                s[colon] == '+' || s[colon] == '-' || s[colon] == '.'))
        ++colon;
    if (colon >= s.size() || s[colon] != ':') return std::nullopt;
    ParsedUrl url;
    for (std::size_t i = 0; i < colon; ++i) url.scheme += lower(s[i]);
    // This view and those cut from it point into s, so s must not change from here on.
    std::string_view rest = std::string_view(s).substr(colon + 1);

    bool special_authority = url.scheme == "https" || url.scheme == "http" || url.scheme == "wss" ||
                             url.scheme == "ws" || url.scheme == "ftp";
    if (!special_authority) {
        // Only https addresses are opened; for others it matters only that they are addresses.
        url.href = url.scheme + ":" + std::string(rest);
        return url;
    }

    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    // The authority ends at the first of these, so what remains is empty or begins with one of
    // them; normalise_path depends on this when it drops the path's first character.
    std::size_t end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);

    std::string userinfo;
    // The last @ ends the credentials; an earlier one belongs to them and is written as %40.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view cred = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // The first colon parts user from password, and later ones are encoded as %3A.
        auto c = cred.find(':');
        std::string user, pass;
        append_encoded(user, cred.substr(0, c), Set::userinfo);
        if (c != std::string_view::npos) append_encoded(pass, cred.substr(c + 1), Set::userinfo);
        if (!user.empty() || !pass.empty()) userinfo = user + (pass.empty() ? "" : ":" + pass) + "@";
    }
    std::string_view host_text = authority, port_text;
    bool has_port = false;
    // A colon with a ] after it lies inside a bracketed address: "[::1]" has no port, while
    // "[::1]:8080" has one.
    if (auto c = authority.rfind(':'); c != std::string_view::npos && authority.find(']', c) == std::string_view::npos) {
        host_text = authority.substr(0, c);
        port_text = authority.substr(c + 1);
        has_port = true;
    }
    auto host = parse_host(host_text);
    if (!host) return std::nullopt;
    std::string port;
    // A colon with nothing after it is dropped, as if no port had been given.
    if (has_port && !port_text.empty()) {
        std::uint32_t p = 0;
        for (char ch : port_text) {
            if (!is_digit(static_cast<unsigned char>(ch))) return std::nullopt;
            p = p * 10 + static_cast<std::uint32_t>(ch - '0');
            // Tested after each digit, so a long run of digits is refused before p can overflow.
            if (p > 65535) return std::nullopt;
        }
        static const std::array<std::pair<std::string_view, std::uint32_t>, 5> kDefault{
            {{"https", 443}, {"http", 80}, {"wss", 443}, {"ws", 80}, {"ftp", 21}}};
        bool is_default = false;
        // A port is left out only when it is the default of this very scheme: 443 goes for https
        // but stays for http.
        for (auto [sch, d] : kDefault) is_default = is_default || (sch == url.scheme && d == p);
        if (!is_default) port = ":" + std::to_string(p);
    }

    std::string_view path = rest, query, fragment;
    bool has_query = false, has_fragment = false;
    // The fragment is cut off before the query is sought, so a ? after the # stays in the
    // fragment.
    if (auto h = path.find('#'); h != std::string_view::npos) {
        fragment = path.substr(h + 1);
        path = path.substr(0, h);
        has_fragment = true;
    }
    if (auto q = path.find('?'); q != std::string_view::npos) {
        query = path.substr(q + 1);
        path = path.substr(0, q);
        has_query = true;
    }
    url.href = url.scheme + "://" + userinfo + *host + port + normalise_path(path);
    // The flag, not the text, decides, so an address ending in a bare ? keeps it.
    if (has_query) {
        url.href += '?';
        append_encoded(url.href, query, Set::query);
    }
    if (has_fragment) {
        url.href += '#';
        append_encoded(url.href, fragment, Set::fragment);
    }
    return url;
}

}  // namespace wl::commands
