/*
 * Turns the JSON text of an update manifest into an UpdateManifest and fills the placeholders of
 * an endpoint. parse_update_manifest goes from checks on the raw text to the parser and then field
 * by field, and returns the first error it meets. The signature is only copied here; verifying it
 * is left to the caller.
 */
#include "framework/update_manifest.h"

#include <nlohmann/json.hpp>

#include "framework/json_depth.h"
#include "framework/semver.h"

namespace fw {

namespace {

using nlohmann::json;

// Three outcomes: an error for a wrong type, an empty optional for a missing key or null,
// otherwise the text. An empty string counts as present, for required_text too.
std::expected<std::optional<std::string>, std::string> optional_text(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return std::unexpected(std::string("update manifest: \"") + key + "\" is not a string");
    return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::string, std::string> required_text(const json& o, const char* key) {
    auto v = optional_text(o, key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(std::string("update manifest: \"") + key + "\" is missing");
    return **v;
}

// The search goes on after the inserted text, so a value that contains the placeholder is not
// expanded again and the loop ends. The text searched for must not be empty.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

}  // namespace

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view body,
                                                                 const std::vector<std::string>& platform_keys) {
    if (body.size() > kMaxManifestBytes) return std::unexpected("update manifest: too large");
    // Checked on the raw text, before the parser builds nested values from it.
    if (!json_nesting_within(body)) return std::unexpected("update manifest: nested too deeply");
    // The JSON library takes a NUL byte for the end of the text and would leave whatever
    // follows it unread; no JSON text holds one.
    if (body.find('\0') != std::string_view::npos) return std::unexpected("update manifest: not a JSON object");
    // With exceptions turned off, a syntax error yields a discarded value instead of a throw.
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected("update manifest: not a JSON object");
    UpdateManifest m;
    auto version = required_text(j, "version");
    if (!version) return std::unexpected(version.error());
    if (!parse_semver(*version)) return std::unexpected("update manifest: \"version\" is not a semantic version");
    m.version = *version;
    auto notes = optional_text(j, "notes");
    if (!notes) return std::unexpected(notes.error());
    m.notes = *notes;
    auto date = optional_text(j, "pub_date");
    if (!date) return std::unexpected(date.error());
    m.pub_date = *date;

    // Points into j, so url and signature are copied into m before j goes away.
    const json* package = nullptr;
    // Once "platforms" exists, a url and signature at the top level are ignored, even when none of
    // the keys match.
    if (auto p = j.find("platforms"); p != j.end()) {
        if (!p->is_object()) return std::unexpected("update manifest: \"platforms\" is not an object");
        // The first key present decides. With the keys "linux-a" and "linux" both in the manifest,
        // "linux-a" is taken; if its url is missing, that is an error and "linux" is not tried.
        for (const auto& key : platform_keys) {
            if (auto it = p->find(key); it != p->end()) {
                if (!it->is_object()) return std::unexpected("update manifest: platform \"" + key + "\" is not an object");
                package = &*it;
                break;
            }
        }
        if (!package) {
            std::string tried;
            for (const auto& k : platform_keys) tried += (tried.empty() ? "" : ", ") + k;
            return std::unexpected("update manifest: no package for this platform (" + tried + ")");
        }
    } else {
        package = &j;
    }
    auto url = required_text(*package, "url");
    if (!url) return std::unexpected(url.error());
    auto sig = required_text(*package, "signature");
    if (!sig) return std::unexpected(sig.error());
    m.url = *url;
    m.signature = *sig;
    return m;
}

// With version set to 1.2.0, "/{{version}}/%7B%7Bversion%7D%7D" becomes "/1.2.0/1.2.0". Pairs are
// applied in order, and placeholders whose name is not in values stay as they are. In the encoded
// form the opening and closing braces must use the same letter case.
std::string fill_endpoint(std::string_view endpoint, const std::vector<std::pair<std::string, std::string>>& values) {
    std::string out(endpoint);
    for (const auto& [name, value] : values) {
        replace_all(out, "{{" + name + "}}", value);
        for (const char* form : {"%7B%7B", "%7b%7b"}) {
            std::string open = form;
            std::string close = open == "%7B%7B" ? "%7D%7D" : "%7d%7d";
            replace_all(out, open + name + close, value);
        }
    }
    return out;
}

}  // namespace fw
