/*
 * Hashes the machine id and the uid into an identifier text; current_user_sid supplies both from
 * the running system.
 */
#include "platform/security_id.h"

#include <glib.h>

#include <fstream>
#include <unistd.h>

namespace platform {

std::string user_sid(uid_t uid, std::string_view machine_id) {
    std::string input(machine_id);
    // The NUL keeps the parts apart: without it, id "a1" with uid 2 and id "a" with uid 12 would
    // hash alike.
    input += '\0';
    input += std::to_string(uid);
    guint8 digest[32];
    gsize length = sizeof digest;
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(input.data()), static_cast<gssize>(input.size()));
    g_checksum_get_digest(sum, digest, &length);
    g_checksum_free(sum);
    std::string sid = "S-1-5-21";
    for (int i = 0; i < 3; ++i) {
        // Each byte is widened before its shift, since a plain int could overflow at 24 bits;
        // bytes 0, 0, 1, 2 give 258.
        uint32_t part = (uint32_t{digest[4 * i]} << 24) | (uint32_t{digest[4 * i + 1]} << 16) |
                        (uint32_t{digest[4 * i + 2]} << 8) | uint32_t{digest[4 * i + 3]};
        sid += "-" + std::to_string(part);
    }
    return sid + "-" + std::to_string(uid);
}

std::string current_user_sid() {
    std::string machine_id;
    std::ifstream in("/etc/machine-id");
    if (in) std::getline(in, machine_id);
    while (!machine_id.empty() && (machine_id.back() == ' ' || machine_id.back() == '\r')) machine_id.pop_back();
    return user_sid(::getuid(), machine_id);
}

}  // namespace platform
