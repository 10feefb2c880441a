#pragma once
// A security identifier text for the current user, in the "S-1-5-21-a-b-c-rid" form that
// sync-root ids and per-user names are built from. The three middle numbers identify this
// machine's user database: the first 12 bytes of SHA-256 over the machine id, a NUL byte and
// the uid in decimal, read as three big-endian 32-bit numbers. The last number is the uid.
// So the text is stable for one user on one machine, differs between users and machines,
// and needs no stored state.
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform {

std::string user_sid(uid_t uid, std::string_view machine_id);

// user_sid of getuid() with the first line of /etc/machine-id (empty when there is none).
std::string current_user_sid();

}  // namespace platform
