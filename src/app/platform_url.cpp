/*
 * Picks the platform address from the environment or the built-in value, checking that the
 * environment's text is UTF-8 before it is parsed.
 */
#include "app/platform_url.h"

#include "config/description.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace wl {
namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The count of continuation bytes, read from the lead byte's high bits; 4 marks a byte
        // that cannot lead. For 0xC3, c >> 5 is 6, so one byte follows.
        std::size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
        if (n == 4 || i + n >= s.size()) return false;  // a stray or cut-off sequence
        // 0xC3 0xA9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
        std::uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 2) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not Unicode text.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

config::Url platform_url() {
    if (const char* v = std::getenv("WEFTLANE_URL"); v && valid_utf8(v)) {
        if (auto url = config::parse_url(v)) return *url;
    }
    // Dereferenced without a test, so the built-in address has to be one that parse_url accepts.
    return *config::parse_url(config::kBuiltInPlatformUrl);
}

}  // namespace wl
