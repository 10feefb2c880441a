/*
 * Writes a package into a fresh folder, reads a file back in full and launches a program in a
 * session of its own. write_private_package returns the folder, the path and an open read-only
 * descriptor, which read_all can read without moving its offset. Failures come back as text, and a
 * failed write removes its own folder. After a success the caller must call
 * remove_private_package, since PrivatePackage does not delete the folder when it is destroyed.
 */
#include "framework/update_install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/os_error.h"

extern char** environ;

namespace fw {

namespace {

// Takes the first variable that holds an absolute path to an existing folder. With XDG_RUNTIME_DIR
// unset and TMPDIR=/var/tmp the result is /var/tmp; a relative TMPDIR is passed over for /tmp.
std::filesystem::path temporary_base() {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* v = std::getenv(name);
        struct stat st{};
        if (v && *v == '/' && ::stat(v, &st) == 0 && S_ISDIR(st.st_mode)) return v;
    }
    return "/tmp";
}

std::string error_text(const char* what, int code) { return std::string(what) + ": " + base::os_error_text(code); }

// Only characters that keep the file name plain; anything else becomes "_".
std::string plain_name(std::string s) {
    // A slash is replaced too, so the result stays within one path component: "My App/2" gives
    // "My_App_2".
    for (char& c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-'))
            c = '_';
    return s.empty() ? "package" : s;
}

}  // namespace

std::expected<PrivatePackage, std::string> write_private_package(const std::string& app_name,
                                                                  const std::string& version,
                                                                  std::span<const std::uint8_t> bytes) {
    // mkdtemp needs the six X at the end and overwrites them in place, so templ holds the real
    // folder name only after the call.
    std::string templ = (temporary_base() / (plain_name(app_name) + "-update-XXXXXX")).string();
    // mkdtemp makes the folder 0700 under a name nobody could have prepared.
    if (!::mkdtemp(templ.data())) return std::unexpected(error_text("update folder", errno));
    PrivatePackage p;
    p.folder = templ;
    p.path = p.folder / (plain_name(app_name) + "-" + plain_name(version) + "-package");
    base::UniqueFd out(::open(p.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        // Saved first, because removing the folder may change errno.
        int e = errno;
        remove_private_package(p);
        return std::unexpected(error_text("update package", e));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as EIO rather than retried,
            // which could go on for ever.
            int e = n < 0 ? errno : EIO;
            remove_private_package(p);
            return std::unexpected(error_text("update package", e));
        }
        done += std::size_t(n);
    }
    // Some write errors only show up at fsync or close, so both must succeed.
    int e = ::fsync(out.get()) == 0 ? out.close() : errno;
    if (e != 0) {
        remove_private_package(p);
        return std::unexpected(error_text("update package", e));
    }
    // Read back through a descriptor of its own, for the last check before the installer takes it.
    p.fd.reset(::open(p.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!p.fd || ::fstat(p.fd.get(), &st) != 0) {
        int err = errno;
        remove_private_package(p);
        return std::unexpected(error_text("update package", err));
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || std::size_t(st.st_size) != bytes.size()) {
        remove_private_package(p);
        return std::unexpected("update package: the written file is not the one made");
    }
    return p;
}

std::expected<std::vector<std::uint8_t>, std::string> read_all(int fd) {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    // pread takes its position from here, not from the descriptor. A file of 150000 bytes can
    // arrive as 65536, 65536 and 18928; the next read returns 0 and ends the loop.
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(error_text("update package", errno));
        if (n == 0) return out;
        out.insert(out.end(), buf, buf + n);
        at += n;
    }
}

std::expected<void, std::string> start_installer(const std::string& program, const std::vector<std::string>& args) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own: the installer is not ended with this process or its terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, and it does not search PATH.
    // Success means that the program was started, not that it installed anything.
    int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(error_text("the installer could not be started", rc));
    return {};
}

void remove_private_package(const PrivatePackage& p) {
    // Errors are dropped, as this also runs while an earlier error is being reported.
    std::error_code ec;
    std::filesystem::remove_all(p.folder, ec);
}

}  // namespace fw
