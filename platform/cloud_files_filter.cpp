// The filter over a connected root: a FUSE file system mounted over the root's folder, which
// serves every other program the real files beneath it and fills a dehydrated placeholder
// before anyone reads or writes it. The real files are reached through a descriptor of the
// folder opened before the mount, so the filter never goes through itself.
#define FUSE_USE_VERSION 314
#include <fuse3/fuse.h>

#include "base/os_error.h"
#include "framework/log.h"
#include "platform/cloud_files.h"
#include "platform/cloud_files_xattr.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform::cf {

namespace fs = std::filesystem;

namespace detail {

struct Filter {
    fs::path root;     // canonical
    fs::path given;    // as the caller named it
    int under = -1;    // the folder beneath the mount, O_PATH
    std::string backing;
    struct fuse* fuse = nullptr;
    std::thread loop;
    // What programs still had open when the filter went: no release comes for those.
    std::mutex open_mutex;
    std::set<void*> open_files;
    std::set<DIR*> open_dirs;
};

}  // namespace detail

namespace {

using detail::Filter;

constexpr const char* kFsName = "cloud-files";
constexpr long kFuseSuperMagic = 0x65735546;

// Every folder a filter was ever mounted over, with the descriptor that reaches beneath it.
// Kept for the process's life: a backing path handed out stays valid after the unmount.
struct Held {
    fs::path visible;
    fs::path given;
    std::string backing;
    bool mounted = false;
};
std::shared_mutex g_held_mutex;
auto& g_held = *new std::vector<Held>;

// The rest of `p` below `root`, compared by whole components; nothing when p is not inside.
std::optional<std::string> rest_below(const fs::path& root, const fs::path& p) {
    if (root.empty()) return std::nullopt;
    auto r = root.begin(), q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (r->empty() && std::next(r) == root.end()) break;
        if (q == p.end() || *r != *q) return std::nullopt;
    }
    std::string rest;
    for (; q != p.end(); ++q) {
        if (q->empty()) continue;
        if (!rest.empty()) rest += '/';
        rest += q->string();
    }
    return rest;
}

Filter* self() { return static_cast<Filter*>(fuse_get_context()->private_data); }

// FUSE paths begin with '/'; the root itself is ".".
const char* rel(const char* path) { return path[1] ? path + 1 : "."; }
std::string full(const Filter* f, const char* path) { return path[1] ? f->backing + path : f->backing; }

struct Handle {
    std::mutex m;
    int fd = -1;  // -1: a dehydrated placeholder not read or written yet
    int flags = 0;
    bool wrote = false;
    // A fill that failed is not asked for again by the same open: the reader has its error.
    bool failed = false;
    ~Handle() {
        if (fd >= 0) close(fd);
    }
};
Handle* handle(const fuse_file_info* fi) { return fi ? reinterpret_cast<Handle*>(fi->fh) : nullptr; }

void keep_open(Filter* f, fuse_file_info* fi, std::unique_ptr<Handle> h) {
    std::lock_guard l(f->open_mutex);
    f->open_files.insert(h.get());
    fi->fh = reinterpret_cast<std::uint64_t>(h.release());
}

// A regular file whose permissions are all off may be a dehydrated placeholder; only those
// are looked at more closely.
bool dehydrated(const std::string& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0) return false;
    auto s = detail::read_stored(path);
    return s && *s && (*s)->dehydrated;
}

int fail(const std::string& what) {
    fw::log_line("cloud files: " + what);
    return -EIO;
}

int fill(Filter* f, const std::string& path) {
    auto filled = detail::fill_placeholder(f->root, path, static_cast<std::uint32_t>(fuse_get_context()->pid));
    if (!filled) return fail("a fill failed: " + filled.error());
    return 0;
}

// A placeholder that a program replaces whole (opened with truncation, or cut to 0) needs no
// fill: it becomes the program's file.
int take_over_empty(const std::string& path) {
    auto fd = open_for_placeholder(path);
    if (!fd) return -EIO;
    if (auto m = detail::materialize(fd->get()); !m) return fail(m.error());
    return 0;
}

int ensure_fd(Filter* f, Handle* h, const char* path) {
    std::lock_guard l(h->m);
    if (h->fd >= 0) return 0;
    if (!path || h->failed) return h->failed ? -EIO : -ENOENT;
    if (int r = fill(f, full(f, path)); r != 0) {
        h->failed = true;
        return r;
    }
    int fd = openat(f->under, rel(path), (h->flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC)) | O_CLOEXEC);
    if (fd < 0) return -errno;
    h->fd = fd;
    return 0;
}

// A placeholder that someone writes is no longer what the provider has.
void note_write(Handle* h) {
    std::lock_guard l(h->m);
    if (h->wrote) return;
    h->wrote = true;
    auto s = detail::read_stored(h->fd);
    if (s && *s && (*s)->in_sync) {
        detail::Stored st = **s;
        st.in_sync = false;
        (void)detail::write_stored(h->fd, st);
    }
}

void* fs_init(fuse_conn_info* conn, fuse_config* cfg) {
    cfg->use_ino = 1;
    cfg->hard_remove = 1;
    // Calls on an open file come with its path (a fill needs it), but for an open file that
    // was unlinked: its own descriptor serves those.
    cfg->nullpath_ok = 0;
    // The client changes the real files beneath the filter (fills, downloads, moves): the
    // kernel asks again for attributes rather than trust what it saw, and drops a file's
    // cached pages when it was changed since.
    cfg->entry_timeout = 1.0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->auto_cache = 1;
    for (unsigned cap : {FUSE_CAP_SPLICE_WRITE, FUSE_CAP_SPLICE_MOVE, FUSE_CAP_SPLICE_READ})
        if (conn->capable & cap) conn->want |= cap;
    // With attributes never cached, the kernel's own check of a file's pages would ask for
    // them at every read; the check at open (auto_cache) is the one that matters here.
    conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
    conn->max_readahead = 1u << 20;
    return fuse_get_context()->private_data;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    Filter* f = self();
    Handle* h = handle(fi);
    if (!path && !(h && h->fd >= 0)) return -ENOENT;
    int r = h && h->fd >= 0 ? fstat(h->fd, st) : fstatat(f->under, rel(path), st, AT_SYMLINK_NOFOLLOW);
    if (r != 0) return -errno;
    if (!(h && h->fd >= 0)) {
        const std::string p = full(f, path);
        if (dehydrated(p, *st)) st->st_mode = S_IFREG | detail::logical_mode(p);
    }
    return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
    Filter* f = self();
    const std::string p = full(f, path);
    struct stat st{};
    if (fstatat(f->under, rel(path), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    auto h = std::make_unique<Handle>();
    h->flags = fi->flags;
    if (dehydrated(p, st)) {
        const bool writes = (fi->flags & O_ACCMODE) != O_RDONLY;
        if (!(writes && (fi->flags & O_TRUNC))) {
            // Filled when it is first read or written: an open that only looks at attributes
            // (a pin, a free) must not download the file.
            keep_open(f, fi, std::move(h));
            return 0;
        }
        if (int r = take_over_empty(p); r != 0) return r;
    }
    int fd = openat(f->under, rel(path), (fi->flags & ~(O_CREAT | O_EXCL | O_NOCTTY)) | O_CLOEXEC);
    if (fd < 0) return -errno;
    h->fd = fd;
    keep_open(f, fi, std::move(h));
    return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
    Filter* f = self();
    int fd = openat(f->under, rel(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    auto h = std::make_unique<Handle>();
    h->fd = fd;
    h->flags = fi->flags;
    keep_open(f, fi, std::move(h));
    return 0;
}

int fs_read_buf(const char* path, fuse_bufvec** bufp, size_t size, off_t off, fuse_file_info* fi) {
    Handle* h = handle(fi);
    if (int r = ensure_fd(self(), h, path); r != 0) return r;
    auto* v = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
    if (!v) return -ENOMEM;
    v->count = 1;
    v->idx = 0;
    v->off = 0;
    v->buf[0].size = size;
    v->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    v->buf[0].mem = nullptr;
    v->buf[0].fd = h->fd;
    v->buf[0].pos = off;
    *bufp = v;
    return 0;
}

int fs_write_buf(const char* path, fuse_bufvec* buf, off_t off, fuse_file_info* fi) {
    Handle* h = handle(fi);
    if (int r = ensure_fd(self(), h, path); r != 0) return r;
    note_write(h);
    fuse_bufvec dst;
    dst.count = 1;
    dst.idx = 0;
    dst.off = 0;
    dst.buf[0].size = fuse_buf_size(buf);
    dst.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    dst.buf[0].mem = nullptr;
    dst.buf[0].fd = h->fd;
    dst.buf[0].pos = off;
    return static_cast<int>(fuse_buf_copy(&dst, buf, static_cast<fuse_buf_copy_flags>(0)));
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
    Filter* f = self();
    Handle* h = handle(fi);
    if (h) {
        if (size != 0 || h->fd >= 0) {
            if (int r = ensure_fd(f, h, path); r != 0) return r;
            note_write(h);
            return ftruncate(h->fd, size) != 0 ? -errno : 0;
        }
    }
    if (!path) return -ENOENT;
    const std::string p = full(f, path);
    struct stat st{};
    if (fstatat(f->under, rel(path), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (dehydrated(p, st)) {
        if (size == 0) return take_over_empty(p);
        // Never cut or grow the holes: the content comes first.
        if (int r = fill(f, p); r != 0) return r;
    }
    int fd = openat(f->under, rel(path), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -errno;
    Handle once;
    once.fd = fd;
    note_write(&once);
    int r = ftruncate(fd, size) != 0 ? -errno : 0;
    close(fd);
    return r;
}

int fs_release(const char*, fuse_file_info* fi) {
    Filter* f = self();
    Handle* h = handle(fi);
    {
        std::lock_guard l(f->open_mutex);
        f->open_files.erase(h);
    }
    delete h;
    return 0;
}

int fs_flush(const char*, fuse_file_info*) { return 0; }

int fs_fsync(const char*, int datasync, fuse_file_info* fi) {
    Handle* h = handle(fi);
    if (!h || h->fd < 0) return 0;
    return (datasync ? fdatasync(h->fd) : fsync(h->fd)) != 0 ? -errno : 0;
}

int fs_fallocate(const char* path, int mode, off_t off, off_t len, fuse_file_info* fi) {
    Handle* h = handle(fi);
    if (!h) return -EBADF;
    if (int r = ensure_fd(self(), h, path); r != 0) return r;
    note_write(h);
    return fallocate(h->fd, mode, off, len) != 0 ? -errno : 0;
}

off_t fs_lseek(const char* path, off_t off, int whence, fuse_file_info* fi) {
    Handle* h = handle(fi);
    if (!h) return -EBADF;
    if (int r = ensure_fd(self(), h, path); r != 0) return r;
    off_t r = lseek(h->fd, off, whence);
    return r < 0 ? -errno : r;
}

int fs_opendir(const char* path, fuse_file_info* fi) {
    int fd = openat(self()->under, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    DIR* d = fdopendir(fd);
    if (!d) {
        int e = errno;
        close(fd);
        return -e;
    }
    Filter* f = self();
    std::lock_guard l(f->open_mutex);
    f->open_dirs.insert(d);
    fi->fh = reinterpret_cast<std::uint64_t>(d);
    return 0;
}

int fs_readdir(const char*, void* buf, fuse_fill_dir_t filler, off_t off, fuse_file_info* fi, fuse_readdir_flags) {
    DIR* d = reinterpret_cast<DIR*>(fi->fh);
    if (off == 0) rewinddir(d);
    else seekdir(d, off);
    for (;;) {
        const long here = telldir(d);
        errno = 0;
        dirent* e = readdir(d);
        if (!e) return errno ? -errno : 0;
        struct stat st{};
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        if (filler(buf, e->d_name, &st, telldir(d), static_cast<fuse_fill_dir_flags>(0)) != 0) {
            seekdir(d, here);
            return 0;
        }
    }
}

int fs_releasedir(const char*, fuse_file_info* fi) {
    Filter* f = self();
    DIR* d = reinterpret_cast<DIR*>(fi->fh);
    {
        std::lock_guard l(f->open_mutex);
        f->open_dirs.erase(d);
    }
    closedir(d);
    return 0;
}

int sys(int r) { return r != 0 ? -errno : 0; }

int fs_mkdir(const char* path, mode_t mode) { return sys(mkdirat(self()->under, rel(path), mode)); }
int fs_rmdir(const char* path) { return sys(unlinkat(self()->under, rel(path), AT_REMOVEDIR)); }
int fs_unlink(const char* path) { return sys(unlinkat(self()->under, rel(path), 0)); }
int fs_mknod(const char* path, mode_t mode, dev_t rdev) { return sys(mknodat(self()->under, rel(path), mode, rdev)); }
int fs_symlink(const char* target, const char* path) { return sys(symlinkat(target, self()->under, rel(path))); }
int fs_link(const char* from, const char* to) {
    return sys(linkat(self()->under, rel(from), self()->under, rel(to), 0));
}
int fs_rename(const char* from, const char* to, unsigned flags) {
    return sys(renameat2(self()->under, rel(from), self()->under, rel(to), flags));
}

int fs_readlink(const char* path, char* buf, size_t size) {
    if (size == 0) return -EINVAL;
    ssize_t n = readlinkat(self()->under, rel(path), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

// Calls on an open file that was unlinked come without a path; its own descriptor serves them.
int by_handle(fuse_file_info* fi, const std::function<int(int)>& call) {
    Handle* h = handle(fi);
    return h && h->fd >= 0 ? sys(call(h->fd)) : -ENOENT;
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    if (!path) return by_handle(fi, [&](int fd) { return fchmod(fd, mode); });
    Filter* f = self();
    const std::string p = full(f, path);
    struct stat st{};
    if (fstatat(f->under, rel(path), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (dehydrated(p, st)) {
        // Kept for when it is filled: its real file stays closed to everyone.
        auto fd = open_for_placeholder(p);
        if (!fd) return -EIO;
        return detail::write_logical_mode(fd->get(), mode) ? 0 : -EIO;
    }
    return sys(fchmodat(f->under, rel(path), mode, 0));
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    if (!path) return by_handle(fi, [&](int fd) { return fchown(fd, uid, gid); });
    return sys(fchownat(self()->under, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int fs_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
    if (!path) return by_handle(fi, [&](int fd) { return futimens(fd, tv); });
    return sys(utimensat(self()->under, rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

int fs_statfs(const char*, struct statvfs* st) { return sys(statvfs(self()->backing.c_str(), st)); }

int size_or_errno(ssize_t n) { return n < 0 ? -errno : static_cast<int>(n); }

int fs_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
    const std::string p = full(self(), path);
    return sys(detail::with_owner_access(p, [&] { return lsetxattr(p.c_str(), name, value, size, flags); }));
}
int fs_getxattr(const char* path, const char* name, char* value, size_t size) {
    const std::string p = full(self(), path);
    return size_or_errno(detail::with_owner_access(p, [&] { return lgetxattr(p.c_str(), name, value, size); }));
}
int fs_listxattr(const char* path, char* list, size_t size) {
    const std::string p = full(self(), path);
    return size_or_errno(detail::with_owner_access(p, [&] { return llistxattr(p.c_str(), list, size); }));
}
int fs_removexattr(const char* path, const char* name) {
    const std::string p = full(self(), path);
    return sys(detail::with_owner_access(p, [&] { return lremovexattr(p.c_str(), name); }));
}

const fuse_operations& operations() {
    static const fuse_operations ops = [] {
        fuse_operations o{};
        o.init = fs_init;
        o.getattr = fs_getattr;
        o.readlink = fs_readlink;
        o.mknod = fs_mknod;
        o.mkdir = fs_mkdir;
        o.unlink = fs_unlink;
        o.rmdir = fs_rmdir;
        o.symlink = fs_symlink;
        o.rename = fs_rename;
        o.link = fs_link;
        o.chmod = fs_chmod;
        o.chown = fs_chown;
        o.truncate = fs_truncate;
        o.open = fs_open;
        o.statfs = fs_statfs;
        o.flush = fs_flush;
        o.release = fs_release;
        o.fsync = fs_fsync;
        o.setxattr = fs_setxattr;
        o.getxattr = fs_getxattr;
        o.listxattr = fs_listxattr;
        o.removexattr = fs_removexattr;
        o.opendir = fs_opendir;
        o.readdir = fs_readdir;
        o.releasedir = fs_releasedir;
        o.create = fs_create;
        o.utimens = fs_utimens;
        o.write_buf = fs_write_buf;
        o.read_buf = fs_read_buf;
        o.fallocate = fs_fallocate;
        o.lseek = fs_lseek;
        return o;
    }();
    return ops;
}

// The folder as the mount table names it: its parent resolved (the folder itself may be a
// mount that answers nothing).
fs::path mount_point_name(const fs::path& root) {
    fs::path p = fs::absolute(root).lexically_normal();
    if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    std::error_code ec;
    fs::path parent = fs::canonical(p.parent_path(), ec);
    return ec ? p : parent / p.filename();
}

std::expected<void, std::string> run_unmount(const fs::path& p) {
    // Lazily: a program that still has the folder open must not keep it unusable.
    if (umount2(p.c_str(), MNT_DETACH) == 0) return {};
    const int direct = errno;
    std::vector<std::string> args = {"fusermount3", "-u", "-z", "-q", "--", p.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv.data(), environ) != 0)
        return std::unexpected(base::os_error_text(direct));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return std::unexpected(base::os_error_text(direct));
}

}  // namespace

namespace detail {

std::string unescape_mount_field(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto octal = [&](std::size_t k) { return i + k < s.size() && s[i + k] >= '0' && s[i + k] <= '7'; };
        if (s[i] == '\\' && octal(1) && octal(2) && octal(3)) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += s[i];
    }
    return out;
}

int filters_listed_at(const fs::path& p) {
    std::ifstream in("/proc/self/mountinfo");
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        // id parent dev root mountpoint options [optional...] - fstype source superoptions
        std::vector<std::string_view> f;
        std::string_view rest = line;
        while (!rest.empty()) {
            auto sp = rest.find(' ');
            f.push_back(rest.substr(0, sp));
            if (sp == std::string_view::npos) break;
            rest.remove_prefix(sp + 1);
        }
        if (f.size() < 7) continue;
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (dash + 1 >= f.size()) continue;
        if (f[dash + 1] == kFilterFsType && unescape_mount_field(f[4]) == p.native()) ++n;
    }
    return n;
}

}  // namespace detail

bool filter_mounted(const fs::path& root) {
    const fs::path r = root.lexically_normal();
    std::shared_lock l(g_held_mutex);
    for (const auto& h : g_held)
        if (h.mounted && (rest_below(h.visible, r) == "" || rest_below(h.given, r) == "")) return true;
    return false;
}

fs::path backing_path(const fs::path& path) {
    std::shared_lock l(g_held_mutex);
    for (const auto& h : g_held) {
        if (!h.mounted) continue;
        auto rest = rest_below(h.visible, path);
        if (!rest) rest = rest_below(h.given, path);
        if (rest) return rest->empty() ? fs::path(h.backing) : fs::path(h.backing + "/" + *rest);
    }
    return path;
}

fs::path visible_path(const fs::path& path) {
    const std::string& s = path.native();
    std::shared_lock l(g_held_mutex);
    for (auto h = g_held.rbegin(); h != g_held.rend(); ++h) {
        if (s.compare(0, h->backing.size(), h->backing) != 0) continue;
        if (s.size() == h->backing.size()) return h->visible;
        if (s[h->backing.size()] == '/') return h->visible / s.substr(h->backing.size() + 1);
    }
    return path;
}

std::expected<void, std::string> recover_stale_filter(const fs::path& root) {
    const fs::path p = mount_point_name(root);
    // Filters can lie one over another when several providers died there in turn.
    for (int i = 0; i < 8 && detail::filters_listed_at(p) > 0; ++i) {
        struct stat st{};
        if (stat(p.c_str(), &st) == 0 || errno != ENOTCONN) return {};
        if (auto r = run_unmount(p); !r) return std::unexpected(r.error());
        fw::log_line("cloud files: took away the filter a provider left over " + p.string());
    }
    return {};
}

namespace detail {

std::expected<std::shared_ptr<Filter>, std::string> mount_filter(const fs::path& root, const fs::path& given) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) return std::unexpected("/dev/fuse: " + base::os_error_text(errno));
    auto f = std::make_shared<Filter>();
    f->root = root;
    f->under = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (f->under < 0) return std::unexpected(base::os_error_text(errno));
    struct statfs sfs{};
    if (fstatfs(f->under, &sfs) == 0 && sfs.f_type == kFuseSuperMagic) {
        close(f->under);
        return std::unexpected(cf_error_text(kErrorAlreadyConnected));
    }
    f->backing = "/proc/self/fd/" + std::to_string(f->under);
    // auto_unmount: a helper takes the mount away when this process ends without doing it.
    std::string opts = std::string("fsname=") + kFsName + ",subtype=" + kFsName + ",default_permissions,auto_unmount";
    std::vector<std::string> args = {kFsName, "-o", opts};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    f->fuse = fuse_new(&fargs, &operations(), sizeof(fuse_operations), f.get());
    fuse_opt_free_args(&fargs);
    if (!f->fuse) {
        close(f->under);
        return std::unexpected(std::string("the file system could not be made"));
    }
    if (fuse_mount(f->fuse, root.c_str()) != 0) {
        fuse_destroy(f->fuse);
        close(f->under);
        return std::unexpected(std::string("the file system could not be mounted over ") + root.string());
    }
    {
        std::unique_lock l(g_held_mutex);
        g_held.push_back({root, given.lexically_normal(), f->backing, true});
    }
    Filter* raw = f.get();
    try {
        f->loop = std::thread([raw] {
            fuse_loop_config* cfg = fuse_loop_cfg_create();
            // Each fill holds its caller's thread until the content is there.
            fuse_loop_cfg_set_max_threads(cfg, 64);
            fuse_loop_cfg_set_idle_threads(cfg, 8);
            (void)fuse_loop_mt(raw->fuse, cfg);
            fuse_loop_cfg_destroy(cfg);
        });
    } catch (const std::system_error& e) {
        fuse_unmount(f->fuse);
        fuse_destroy(f->fuse);
        std::unique_lock l(g_held_mutex);
        g_held.back().mounted = false;
        return std::unexpected(base::os_error_text(e.code().value()));
    }
    return f;
}

void unmount_filter(const std::shared_ptr<Filter>& f) {
    {
        std::unique_lock l(g_held_mutex);
        for (auto& h : g_held)
            if (h.backing == f->backing) h.mounted = false;
    }
    fuse_exit(f->fuse);
    fuse_unmount(f->fuse);
    if (f->loop.joinable()) f->loop.join();
    fuse_destroy(f->fuse);
    f->fuse = nullptr;
    for (void* h : f->open_files) delete static_cast<Handle*>(h);
    for (DIR* d : f->open_dirs) closedir(d);
    f->open_files.clear();
    f->open_dirs.clear();
    // The descriptor stays: backing paths handed out still name the real folder.
}

}  // namespace detail

}  // namespace platform::cf
