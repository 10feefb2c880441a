/*
 * Copies GLib's repaired text into a std::string and frees GLib's buffer.
 */
#include "platform/utf8.h"

#include <glib.h>

namespace platform {

std::string make_valid_utf8(std::string_view text) {
    char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out = valid;
    g_free(valid);
    return out;
}

}  // namespace platform
