/*
 * Turns an error code into text and replaces a file's content as one step. A failing system call
 * comes back as such text, and once the temporary is open, a failure removes it too.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file,
                                                       const std::string& text, mode_t mode) {
    auto temp = file;
    temp += ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    auto fail = [&](int e) -> std::expected<void, std::string> {
        ::unlink(temp.c_str());
        return std::unexpected(os_error_text(e));
    };
    size_t done = 0;
    // A write may take fewer bytes than asked, so each round resumes at done; an empty text skips
    // the loop and gives an empty file.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            int e = errno;
            ::close(fd);
            return fail(e);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return fail(e);
    }
    if (::close(fd) != 0) return fail(errno);
    if (::rename(temp.c_str(), file.c_str()) != 0) return fail(errno);
    return {};
}

}  // namespace platform
