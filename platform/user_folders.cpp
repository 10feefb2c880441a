/*
 * Walks the path from the top, making what is missing, and checks at the end that the whole path
 * leads to a folder.
 */
#include "platform/user_folders.h"

#include "base/os_error.h"

#include <sys/stat.h>

#include <cerrno>

namespace platform {

std::expected<void, std::string> create_user_folders(const std::filesystem::path& folder) {
    if (folder.empty()) return std::unexpected(std::string("no folder"));
    std::filesystem::path made;
    for (const auto& part : folder) {
        made /= part;
        // EEXIST also covers a plain file of that name; at the last part, the S_ISDIR check
        // reports it.
        if (::mkdir(made.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return std::unexpected(made.string() + ": " + base::os_error_text(errno));
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(folder.string() + ": " + base::os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + ": " + base::os_error_text(ENOTDIR));
    return {};
}

}  // namespace platform
