/*
 * Repairs UTF-8 and writes JSON strings. append_json_string scans for a non-ASCII byte, passes the
 * text through valid_utf8 only if it finds one, then escapes the result byte by byte into the
 * caller's buffer.
 */
#include "base/json_text.h"

#include <cstdint>
#include <unicode/utf8.h>

namespace base {

std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        // Moves `i` past the sequence it read and makes `c` negative if that was ill-formed: 61 FF
        // 62 becomes 61 EF BF BD 62.
        U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(s.data() + start, static_cast<std::size_t>(i - start));
    }
    return out;
}

void append_json_string(std::string& out, std::string_view raw) {
    // Text that is not valid UTF-8 would make the whole document unreadable next time.
    std::string fixed;
    std::string_view s = raw;
    for (unsigned char c : raw) {
        if (c >= 0x80) {
            fixed = valid_utf8(raw);
            // `s` now points into `fixed`, which must outlive the loop below.
            s = fixed;
            break;
        }
    }
    out += '"';
    for (char ch : s) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
        // characters.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

}  // namespace base
