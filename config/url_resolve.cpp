#include "config/url.h"
#include "config/url_chars.h"

#include <string>

namespace wl::config {
namespace {

using url_chars::is_alpha;
using url_chars::is_digit;
using url_chars::lower;

std::string strip_controls(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

// The lower-cased scheme when the text begins with one ("x:"), else nothing.
std::optional<std::string> leading_scheme(std::string_view s) {
    if (s.empty() || !is_alpha(s.front())) return std::nullopt;
    std::string scheme;
    for (char c : s) {
        if (c == ':') return scheme;
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        scheme.push_back(lower(c));
    }
    return std::nullopt;
}

// Path, query and fragment of `rest` (which begins with "/") read under the base's scheme:
// the parser applies that scheme's encoding and dot-segment rules to a stand-in host, and
// only the parts after the host are taken.
std::optional<Url> graft(const Url& base, std::string_view rest) {
    auto parsed = parse_url(base.scheme + "://h" + std::string(rest));
    if (!parsed) return std::nullopt;
    Url out = base;
    out.path = std::move(parsed->path);
    out.query = std::move(parsed->query);
    out.fragment = std::move(parsed->fragment);
    return out;
}

std::optional<Url> resolve_relative(const Url& base, std::string_view ref);

std::optional<Url> resolve_stripped(const Url& base, const std::string& ref) {
    if (auto scheme = leading_scheme(ref)) {
        // "https:x" against an https base is a relative reference whose rest is read as it
        // stands ("https:https:x" is the path "https:x"); any other scheme stands alone.
        if (!(is_special_scheme(base.scheme) && *scheme == base.scheme && base.scheme != "file"))
            return parse_url(ref);
        return resolve_relative(base, std::string_view(ref).substr(scheme->size() + 1));
    }
    return resolve_relative(base, ref);
}

// The base with the fragment of `ref` (which begins with "#"), encoded as the parser does.
std::optional<Url> with_fragment(const Url& base, std::string_view ref) {
    auto parsed = parse_url(base.scheme + "://h/" + std::string(ref));
    if (!parsed) return std::nullopt;
    Url out = base;
    out.fragment = std::move(parsed->fragment);
    return out;
}

std::optional<Url> resolve_relative(const Url& base, std::string_view ref) {
    const bool special = is_special_scheme(base.scheme);
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    if (base.opaque_path()) {
        if (ref.empty() || ref.front() != '#') return std::nullopt;
        return with_fragment(base, ref);
    }
    if (ref.empty()) {
        Url out = base;
        out.fragment.reset();
        return out;
    }
    if (ref[0] == '#') return with_fragment(base, ref);
    if (ref.size() >= 2 && is_slash(ref[0]) && is_slash(ref[1])) return parse_url(base.scheme + ":" + std::string(ref));
    if (is_slash(ref[0])) return graft(base, ref);
    if (ref[0] == '?') {
        auto out = graft(base, "/" + std::string(ref));
        if (out) out->path = base.path;  // a query alone keeps the base's path as it is
        return out;
    }
    // A relative path: the base's folder (its path up to the last slash) and then the text.
    auto slash = base.path.rfind('/');
    std::string folder = slash == std::string::npos ? "/" : base.path.substr(0, slash + 1);
    return graft(base, folder + std::string(ref));
}

}  // namespace

std::optional<Url> resolve_url(const Url& base, std::string_view ref) {
    return resolve_stripped(base, strip_controls(ref));
}

}  // namespace wl::config
