#include "base/atomic_file.h"

#include "base/os_error.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

std::expected<void, std::string> write_whole_file(const std::filesystem::path& file, std::string_view bytes,
                                                  bool sync, mode_t mode) {
    // Non-blocking so that a pipe left under the name fails instead of waiting for a reader.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, mode));
    if (!fd) return std::unexpected(os_error_text(errno));
    // O_TRUNC keeps the mode of a file that was there; a narrower mode must hold anyway.
    if (mode != 0644) (void)::fchmod(fd.get(), mode);  // a failure leaves the mode O_CREAT gave
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd.get(), data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (sync && ::fsync(fd.get()) != 0) return std::unexpected(os_error_text(errno));
    if (int e = fd.close()) return std::unexpected(os_error_text(e));
    return {};
}

void sync_folder(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());  // best effort: the file itself is already whole
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                                                       const AtomicWrite& how) {
    auto temp = file;
    temp += how.temp_suffix;
    auto fail = [&](std::string error) -> std::expected<void, std::string> {
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    };
    if (auto w = write_whole_file(temp, bytes, true, how.mode); !w) return fail(w.error());
    if (how.before_rename)
        if (int e = how.before_rename()) return fail(os_error_text(e));
    if (::rename(temp.c_str(), file.c_str()) != 0) return fail(os_error_text(errno));
    sync_folder(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
    return {};
}

}  // namespace base
