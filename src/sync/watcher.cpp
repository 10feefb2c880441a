/*
 * Turns raw inotify events into WatchEvents whose paths are rebuilt from a table of watch
 * descriptors. FolderWatcher::create opens the descriptors; watch registers the tree and then
 * starts the thread. From there run reads batches of events, handle translates each one, and
 * settle_moves deals with the renames left without a partner at the end of a batch. Once the
 * thread runs, the table is used by it alone and needs no lock. watch_event_filter sits at the
 * receiving end and turns a result into at most one kick.
 */
#include "sync/watcher.h"

#include "base/os_error.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <dirent.h>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wl::sync {

namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR makes the call fail with ENOTDIR on anything but a folder, which add_tree relies on.
// IN_EXCL_UNLINK stops events for files that are already unlinked but still open.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// The first match wins, so the order decides when several bits are set. kMask asks for no read
// events, so the access case does not arise from the watches set here.
WatchKind kind_of(std::uint32_t mask) {
    if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)) return WatchKind::access;
    if (mask & IN_CREATE) return WatchKind::create;
    if (mask & (IN_DELETE | IN_DELETE_SELF)) return WatchKind::remove;
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) return WatchKind::modify;
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) return WatchKind::rename;
    return WatchKind::other;
}

}  // namespace

struct FolderWatcher::Impl {
    WatchCallback callback;
    base::UniqueFd inotify;
    base::UniqueFd stop;
    fs::path root;
    // A watch knows its folder by parent and name, so a moved folder's subtree follows it
    // by changing one node.
    struct Node {
        int parent = -1;
        std::string name;
    };
    // Keyed by watch descriptor. The root is not in here; root_wd holds it, and every walk upwards
    // ends there.
    std::map<int, Node> nodes;
    int root_wd = -1;

    struct MovedFrom {
        std::uint32_t cookie = 0;
        int wd = -1;
        std::string name;
        bool dir = false;
    };
    // First halves of renames, waiting for an IN_MOVED_TO with the same cookie. Emptied after each
    // batch.
    std::vector<MovedFrom> moved;

    // Collects names from the folder up to the root and joins them in reverse: for b inside a
    // inside the root it gathers b, a and returns root/a/b. A descriptor missing on the way gives
    // an empty path.
    fs::path path_of(int wd) const {
        std::vector<const std::string*> names;
        for (int at = wd; at != root_wd;) {
            auto it = nodes.find(at);
            if (it == nodes.end()) return {};
            names.push_back(&it->second.name);
            at = it->second.parent;
        }
        fs::path p = root;
        for (auto it = names.rbegin(); it != names.rend(); ++it) p /= **it;
        return p;
    }

    void report(WatchKind kind, std::vector<fs::path> paths) { callback(WatchEvent{kind, std::move(paths)}); }

    // Watches a folder and every folder under it. With `announce`, the files found are
    // reported as created: they may have been made before the watch existed.
    void add_tree(const fs::path& top, int parent, const std::string& name, bool announce) {
        struct Todo {
            fs::path path;
            int parent;
            std::string name;
        };
        std::vector<Todo> todo{{top, parent, name}};
        while (!todo.empty()) {
            Todo t = std::move(todo.back());
            todo.pop_back();
            // The watch has to come before the listing: an entry made in between is then listed,
            // reported as an event, or both, but not missed. Adding a folder that is already
            // watched returns the same descriptor, so a second scan updates the table in place.
            int wd = ::inotify_add_watch(inotify.get(), t.path.c_str(), kMask);
            if (wd < 0) {
                // A folder that vanished or became a file since it was found is no error.
                if (errno != ENOENT && errno != ENOTDIR) callback(WatchError{base::os_error_text(errno)});
                continue;
            }
            // Only the root is added with a negative parent.
            if (t.parent < 0) root_wd = wd;
            else nodes[wd] = Node{t.parent, t.name};
            DIR* d = ::opendir(t.path.c_str());
            if (!d) continue;
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                fs::path child = t.path / n;
                struct stat st;
                // lstat does not follow links, so a link to a folder is not descended into and
                // cannot lead the scan in circles.
                if (::lstat(child.c_str(), &st) != 0) continue;
                if (S_ISDIR(st.st_mode)) todo.push_back({child, wd, n});
                if (announce) report(WatchKind::create, {child});
            }
            ::closedir(d);
        }
    }

    int child_wd(int parent, const std::string& name) const {
        for (const auto& [wd, n] : nodes)
            if (n.parent == parent && n.name == name) return wd;
        return -1;
    }

    // Children are collected before their parent's node is erased, since the parent number is the
    // one thing that ties them together. The kernel answers each removal with IN_IGNORED, for
    // which handle finds nothing left to erase.
    void forget_tree(int top) {
        std::vector<int> todo{top};
        while (!todo.empty()) {
            int wd = todo.back();
            todo.pop_back();
            for (const auto& [child, n] : nodes)
                if (n.parent == wd) todo.push_back(child);
            ::inotify_rm_watch(inotify.get(), wd);
            nodes.erase(wd);
        }
    }

    // A folder moved out of the tree takes its watches with it.
    void settle_moves() {
        // These had no second half in the same batch. If it arrives in a later one, handle takes
        // it for a move from outside and scans the folder afresh.
        for (const auto& m : moved) {
            fs::path from = path_of(m.wd) / m.name;
            if (m.dir)
                if (int wd = child_wd(m.wd, m.name); wd >= 0) forget_tree(wd);
            report(WatchKind::rename, {from});
        }
        moved.clear();
    }

    void handle(const inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            // Events were lost, folders made meanwhile among them: watch what is there now.
            add_tree(root, -1, {}, false);
            report(WatchKind::other, {root});
            return;
        }
        // Sent once a watch is gone, because its folder was deleted or forget_tree removed it.
        if (ev.mask & IN_IGNORED) {
            nodes.erase(ev.wd);
            return;
        }
        // Events may still be queued for a folder that has been forgotten; without a node they
        // have no path.
        if (!nodes.contains(ev.wd) && ev.wd != root_wd) return;
        const fs::path dir = path_of(ev.wd);
        // An event without a name concerns the watched folder itself, such as its deletion.
        if (ev.len == 0 || ev.name[0] == '\0') {
            report(kind_of(ev.mask), {dir});
            return;
        }
        const std::string name = ev.name;
        const fs::path path = dir / name;
        const bool is_dir = ev.mask & IN_ISDIR;
        if (ev.mask & IN_MOVED_FROM) {
            moved.push_back({ev.cookie, ev.wd, name, is_dir});
            return;
        }
        if (ev.mask & IN_MOVED_TO) {
            // The kernel gives both halves of one rename the same cookie. A match is reported as a
            // single event with the old path first; a folder also gets its node rewritten, so the
            // paths of everything below it change at once.
            for (auto it = moved.begin(); it != moved.end(); ++it) {
                if (it->cookie != ev.cookie) continue;
                fs::path from = path_of(it->wd) / it->name;
                if (is_dir)
                    if (int wd = child_wd(it->wd, it->name); wd >= 0) nodes[wd] = Node{ev.wd, name};
                moved.erase(it);
                report(WatchKind::rename, {from, path});
                return;
            }
            // No first half is known, so the folder came from outside and has no watches yet.
            if (is_dir) add_tree(path, ev.wd, name, true);
            report(WatchKind::rename, {path});
            return;
        }
        if ((ev.mask & IN_CREATE) && is_dir) add_tree(path, ev.wd, name, true);
        report(kind_of(ev.mask), {path});
    }

    void run() {
        alignas(inotify_event) char buf[64 * 1024];
        pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
        for (;;) {
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                callback(WatchError{base::os_error_text(errno)});
                return;
            }
            // Checked before the events, so a stop takes effect even while more of them are
            // waiting.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            ssize_t got = ::read(inotify.get(), buf, sizeof buf);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                callback(WatchError{base::os_error_text(errno)});
                return;
            }
            // The kernel pads every name so that the next event is aligned again.
            for (ssize_t at = 0; at < got;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                handle(*ev);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
            // Only after the whole batch, so that a second half further on in the buffer can still
            // find its first.
            settle_moves();
        }
    }
};

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread works on a bare pointer to impl_, so it must be joined before the members go. The
// write makes the eventfd readable, which ends the endless poll. A watcher that never started its
// thread has nothing to stop.
FolderWatcher::~FolderWatcher() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        (void)!::write(impl_->stop.get(), &one, sizeof one);
        thread_.join();
    }
}

std::expected<std::unique_ptr<FolderWatcher>, std::string> FolderWatcher::create(WatchCallback callback) {
    auto impl = std::make_unique<Impl>();
    impl->callback = std::move(callback);
    impl->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!impl->inotify) return std::unexpected(base::os_error_text(errno));
    impl->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl->stop) return std::unexpected(base::os_error_text(errno));
    return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(impl)));
}

std::expected<void, std::string> FolderWatcher::watch(const fs::path& root) {
    if (thread_.joinable()) return std::unexpected("already watching");
    // add_tree hands its errors to the callback only, so the root is added here first to return a
    // failure to the caller. The second add inside add_tree yields the same descriptor.
    int wd = ::inotify_add_watch(impl_->inotify.get(), root.c_str(), kMask);
    if (wd < 0) return std::unexpected(base::os_error_text(errno));
    impl_->root = root;
    impl_->add_tree(root, -1, {}, false);
    try {
        thread_ = std::thread([impl = impl_.get()] { impl->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(base::os_error_text(e.code().value()));
    }
    return {};
}

bool counts_as_change(const fs::path& path, const fs::path& root) {
    // Compared below the sync folder only: a sync folder that itself lies in a folder named
    // ".weftlane" must still see its changes.
    auto rel = path.lexically_relative(root);
    // A path outside the root is judged as a whole. The root itself becomes ".", which counts, so
    // the report after a queue overflow leads to a kick.
    const fs::path& look = (!rel.empty() && *rel.begin() != "..") ? rel : path;
    for (const auto& part : look)
        if (part == ".weftlane") return false;
    const std::string name = look.filename().string();
    // Only the last extension is compared: "a.pdf.weftlane-part" has its last dot at 5 and is
    // skipped. A dot at 0 starts a hidden name, not an extension.
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "weftlane-part") == 0)
        return false;
    return true;
}

void watch_event_filter(const WatchResult& result, const KickSender& kick, const fs::path& root) {
    const auto* ev = std::get_if<WatchEvent>(&result);
    if (!ev) return;
    for (const auto& p : ev->paths) {
        // A rename from a partial download to its final name still kicks: the first path is
        // skipped and the second counts.
        if (!counts_as_change(p, root)) continue;
        if (ev->kind != WatchKind::access) (void)kick.send();
        return;
    }
}

}  // namespace wl::sync
