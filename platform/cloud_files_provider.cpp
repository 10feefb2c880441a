// The provider side of cloud files: the connection of a sync root's provider, the requests
// for content it is asked to serve, and the transfers that fill the files.
#include "platform/cloud_files.h"

#include "base/os_error.h"
#include "framework/log.h"
#include "platform/cloud_files_xattr.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace platform::cf {

namespace fs = std::filesystem;
using base::UniqueFd;
using detail::cf_fail;
using detail::errno_text;

namespace {

std::atomic<std::int64_t> g_timeout_ms{60'000};

// One file being filled. Requests for a file that is being filled already wait for the same
// fill rather than writing the same bytes twice. The content gathers in a file of its own
// beside the placeholder, which takes the placeholder's place only when it is whole.
struct Pending {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::string error;  // empty: filled
    PlaceholderHandle placeholder;
    UniqueFd part;
    fs::path target;  // the placeholder, as this process reaches it
    struct stat before{};
    std::int64_t size = 0;
    std::int64_t transfer_key = 0;
    std::int64_t request_key = 0;
    std::map<std::int64_t, std::int64_t> written;  // start -> end, merged
    std::chrono::steady_clock::time_point last_activity;
};

struct FileKey {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const FileKey&) const = default;
};

struct Client {
    UniqueFd fd;
    std::thread thread;
    std::atomic<bool> finished{false};
};

struct Connection {
    ConnectionKey key = 0;
    fs::path root;
    FetchDataCallback callback = nullptr;
    void* context = nullptr;
    UniqueFd lock_fd, listen_fd, wake_fd;
    fs::path socket_path;
    std::thread acceptor;
    // Under g_mutex.
    bool closing = false;
    std::map<std::int64_t, std::shared_ptr<Pending>> by_transfer;
    std::map<FileKey, std::shared_ptr<Pending>> by_file;
    // Only the acceptor and the disconnect touch the clients, one after the other.
    std::list<std::unique_ptr<Client>> clients;
    std::shared_ptr<detail::Filter> filter;
};

std::mutex g_connect_mutex;  // connect and disconnect, one at a time
std::mutex g_mutex;          // the map below and the maps of each connection
// Never destroyed: a provider still connected when the process ends keeps its threads,
// which a destructor at exit could only abort.
auto& g_connections = *new std::map<ConnectionKey, std::shared_ptr<Connection>>;
std::atomic<std::int64_t> g_next_key{1};

void add_range(std::map<std::int64_t, std::int64_t>& m, std::int64_t a, std::int64_t b) {
    if (a >= b) return;
    auto it = m.upper_bound(a);
    if (it != m.begin() && std::prev(it)->second >= a) {
        --it;
        a = it->first;
        b = std::max(b, it->second);
        it = m.erase(it);
    }
    while (it != m.end() && it->first <= b) {
        b = std::max(b, it->second);
        it = m.erase(it);
    }
    m[a] = b;
}

// The content is whole when it runs without a gap from 0 to `end`, and no shorter than the
// placeholder: a delivery that stopped early would otherwise pass its rest off as content.
bool whole_up_to(const Pending& p, std::int64_t end) {
    if (end < p.size) return false;
    if (end == 0) return true;
    auto it = p.written.find(0);
    return it != p.written.end() && it->second >= end;
}

// Copies the placeholder's attributes to its content, as a placeholder that is no longer
// dehydrated and has the permissions it showed.
std::expected<void, std::string> carry_attributes(Pending& p) {
    const int from = p.placeholder.get(), to = p.part.get();
    auto names = detail::fd_attr_names(from);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
        if (name.rfind("user.", 0) != 0 || name == detail::kModeAttr) continue;
        auto value = detail::fd_attr(from, name.c_str());
        if (!value) return std::unexpected(value.error());
        if (!*value) continue;
        if (fsetxattr(to, name.c_str(), (*value)->data(), (*value)->size(), 0) != 0) return std::unexpected(errno_text());
    }
    auto s = detail::read_stored(from);
    if (!s) return std::unexpected(s.error());
    detail::Stored st = s->value_or(detail::Stored{});
    st.dehydrated = false;
    if (auto w = detail::write_stored(to, st); !w) return w;
    if (fchmod(to, detail::logical_mode(from)) != 0) return std::unexpected(errno_text());
    return {};
}

// Puts the whole content in the placeholder's place: flushed first, so that a crash leaves
// either the placeholder or the whole file, never a file that claims content it lacks.
std::expected<void, std::string> place_content(Pending& p) {
    if (auto a = carry_attributes(p); !a) return a;
    struct timespec t[2] = {p.before.st_atim, p.before.st_mtim};
    if (futimens(p.part.get(), t) != 0 || fsync(p.part.get()) != 0) return std::unexpected(errno_text());
    static std::atomic<unsigned> serial{0};
    const fs::path temp = p.target.parent_path() /
                          (".~" + p.target.filename().string() + ".cf" + std::to_string(getpid()) + "-" +
                           std::to_string(serial++));
    const std::string part = "/proc/self/fd/" + std::to_string(p.part.get());
    if (linkat(AT_FDCWD, part.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return std::unexpected(errno_text());
    // The placeholder may have been moved or replaced while it was filled: the content is its
    // own, and must not land on what now has its name.
    struct stat now{};
    if (lstat(p.target.c_str(), &now) != 0 || now.st_dev != p.before.st_dev || now.st_ino != p.before.st_ino) {
        (void)unlink(temp.c_str());
        return cf_fail(kErrorUnsuccessful);
    }
    if (rename(temp.c_str(), p.target.c_str()) != 0) {
        auto e = errno_text();
        (void)unlink(temp.c_str());
        return std::unexpected(e);
    }
    return {};
}

// Ends a fill, with p.m held. A failed one leaves the placeholder as it was: online only.
void finish_locked(Pending& p, std::string error) {
    if (p.done) return;
    if (error.empty())
        if (auto placed = place_content(p); !placed) error = placed.error();
    p.part.reset();
    p.placeholder = PlaceholderHandle();
    p.done = true;
    p.error = std::move(error);
    p.cv.notify_all();
}

// The content's own file, in the placeholder's folder so that it can take the placeholder's
// place by a rename. Unnamed, so that nothing that lists the folder meets it.
std::expected<UniqueFd, std::string> open_part_file(const fs::path& target) {
    UniqueFd fd(open(target.parent_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    return std::unexpected(errno_text());
}

std::shared_ptr<Pending> find_pending(ConnectionKey key, std::int64_t transfer_key) {
    std::lock_guard l(g_mutex);
    auto c = g_connections.find(key);
    if (c == g_connections.end()) return nullptr;
    auto p = c->second->by_transfer.find(transfer_key);
    return p == c->second->by_transfer.end() ? nullptr : p->second;
}

// Asks the provider for the content of one file and waits until it is there, the provider
// fails, or it stays silent for the time-out. `path` may be the one other programs see.
std::expected<void, std::string> serve_request(const std::shared_ptr<Connection>& c, const fs::path& path,
                                               std::uint32_t pid) {
    const fs::path real = backing_path(path);
    auto fd = open_for_placeholder(real);
    struct stat st{};
    // A fill that just ended has put a new file in the name's place: the one opened here may
    // be the placeholder it replaced.
    for (int tries = 0; fd; ++tries) {
        if (fstat(fd->get(), &st) != 0) return std::unexpected(errno_text());
        struct stat now{};
        if (tries == 3 || lstat(real.c_str(), &now) != 0 || (now.st_dev == st.st_dev && now.st_ino == st.st_ino))
            break;
        fd = open_for_placeholder(real);
    }
    if (!fd) return std::unexpected(fd.error());
    if (!S_ISREG(st.st_mode)) return cf_fail(kErrorInvalidRequest);
    auto s = detail::read_stored(fd->get());
    if (!s) return std::unexpected(s.error());
    if (!*s) return cf_fail(kErrorNotACloudFile);
    if (!(*s)->dehydrated) return {};
    if (!detail::path_within(c->root, visible_path(real))) return cf_fail(kErrorNotASyncRoot);
    auto identity = detail::read_identity(fd->get());
    if (!identity) return std::unexpected(identity.error());

    std::shared_ptr<Pending> p;
    bool mine = false;
    {
        std::lock_guard l(g_mutex);
        if (c->closing) return cf_fail(kErrorProviderTerminated);
        auto it = c->by_file.find({st.st_dev, st.st_ino});
        if (it != c->by_file.end()) {
            p = it->second;
        } else {
            auto part = open_part_file(real);
            if (!part) return std::unexpected(part.error());
            static std::atomic<std::int64_t> next_transfer{1};
            p = std::make_shared<Pending>();
            p->placeholder = std::move(*fd);
            p->part = std::move(*part);
            p->target = real;
            p->before = st;
            p->size = st.st_size;
            p->transfer_key = next_transfer++;
            p->request_key = next_transfer++;
            p->last_activity = std::chrono::steady_clock::now();
            c->by_transfer[p->transfer_key] = p;
            c->by_file[{st.st_dev, st.st_ino}] = p;
            mine = true;
        }
    }
    if (mine) {
        CallbackInfo info;
        info.connection_key = c->key;
        info.callback_context = c->context;
        info.normalized_path = visible_path(real);
        info.file_identity = std::move(*identity);
        info.file_size = p->size;
        info.transfer_key = p->transfer_key;
        info.request_key = p->request_key;
        info.process_id = pid;
        c->callback(info, FetchDataParameters{0, p->size});
    }
    std::string error;
    {
        std::unique_lock l(p->m);
        while (!p->done) {
            auto limit = p->last_activity + std::chrono::milliseconds(g_timeout_ms.load());
            if (std::chrono::steady_clock::now() >= limit) {
                finish_locked(*p, cf_error_text(kErrorRequestTimeout));
                break;
            }
            p->cv.wait_until(l, limit);
        }
        error = p->error;
    }
    if (mine) {
        std::lock_guard l(g_mutex);
        c->by_transfer.erase(p->transfer_key);
        auto it = c->by_file.find({st.st_dev, st.st_ino});
        if (it != c->by_file.end() && it->second == p) c->by_file.erase(it);
    }
    if (!error.empty()) return std::unexpected(error);
    return {};
}

// ---- the socket between a requesting process and the provider ----

bool write_all(int fd, const void* data, std::size_t n) {
    auto* b = static_cast<const char*>(data);
    while (n) {
        ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        b += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool read_all(int fd, void* data, std::size_t n) {
    auto* b = static_cast<char*>(data);
    while (n) {
        ssize_t r = recv(fd, b, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        b += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// A message is a 32-bit length in host order and that many bytes: the path one way, the
// error text (empty for success) the other.
bool send_message(int fd, std::string_view text) {
    auto n = static_cast<std::uint32_t>(text.size());
    return write_all(fd, &n, sizeof n) && write_all(fd, text.data(), text.size());
}

constexpr std::uint32_t kMaxMessage = 64 * 1024;

std::optional<std::string> receive_message(int fd) {
    std::uint32_t n = 0;
    if (!read_all(fd, &n, sizeof n) || n > kMaxMessage) return std::nullopt;
    std::string text(n, '\0');
    if (!read_all(fd, text.data(), n)) return std::nullopt;
    return text;
}

std::expected<fs::path, std::string> runtime_dir() {
    const char* r = std::getenv("XDG_RUNTIME_DIR");
    if (r && *r == '/') return fs::path(r);
    const char* t = std::getenv("TMPDIR");
    fs::path dir = fs::path(t && *t == '/' ? t : "/tmp") / ("cloud-files-" + std::to_string(geteuid()));
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text());
    // Someone else's folder, or one others may write to, would let them stand in for the
    // provider.
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text());
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077))
        return std::unexpected(base::os_error_text(EACCES));
    return dir;
}

// The socket's name comes from the root's path: FNV-1a, so that every process finds it.
std::expected<fs::path, std::string> endpoint_of(const fs::path& root) {
    auto dir = runtime_dir();
    if (!dir) return std::unexpected(dir.error());
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char ch : root.native()) h = (h ^ ch) * 1099511628211ull;
    char name[40];
    std::snprintf(name, sizeof name, "cloud-files-%016llx", static_cast<unsigned long long>(h));
    return *dir / name;
}

std::expected<sockaddr_un, std::string> socket_address(const fs::path& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (p.native().size() >= sizeof a.sun_path) return std::unexpected(base::os_error_text(ENAMETOOLONG));
    std::memcpy(a.sun_path, p.c_str(), p.native().size());
    return a;
}

void serve_client(std::shared_ptr<Connection> c, Client* me, std::uint32_t pid) {
    // A peer that connects and says nothing must not hold this thread for long.
    timeval tv{5, 0};
    (void)setsockopt(me->fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto path = receive_message(me->fd.get());
    if (path && path->find('\0') == std::string::npos && !path->empty() && (*path)[0] == '/') {
        auto r = serve_request(c, *path, pid);
        (void)send_message(me->fd.get(), r ? std::string_view{} : std::string_view{r.error()});
    }
    me->finished = true;
}

void accept_loop(std::shared_ptr<Connection> c) {
    for (;;) {
        pollfd fds[2] = {{c->listen_fd.get(), POLLIN, 0}, {c->wake_fd.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            fw::log_line("cloud files: the provider stops listening: " + errno_text());
            return;
        }
        if (fds[1].revents) return;
        UniqueFd s(accept4(c->listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!s) continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) continue;
        for (auto it = c->clients.begin(); it != c->clients.end();) {
            if ((*it)->finished) {
                (*it)->thread.join();
                it = c->clients.erase(it);
            } else {
                ++it;
            }
        }
        auto client = std::make_unique<Client>();
        client->fd = std::move(s);
        Client* raw = client.get();
        try {
            client->thread = std::thread(serve_client, c, raw, static_cast<std::uint32_t>(cred.pid));
        } catch (const std::system_error& e) {
            fw::log_line(std::string("cloud files: cannot serve a request: ") + e.what());
            continue;  // the peer sees the socket close and reports the provider gone
        }
        c->clients.push_back(std::move(client));
    }
}

std::expected<void, std::string> request_remote(const fs::path& root, const fs::path& path) {
    auto base = endpoint_of(root);
    if (!base) return std::unexpected(base.error());
    auto addr = socket_address(base->string() + ".sock");
    if (!addr) return std::unexpected(addr.error());
    UniqueFd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return std::unexpected(errno_text());
    if (connect(s.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED) return cf_fail(kErrorProviderNotRunning);
        return std::unexpected(errno_text());
    }
    if (!send_message(s.get(), path.native())) return cf_fail(kErrorProviderTerminated);
    auto reply = receive_message(s.get());
    if (!reply) return cf_fail(kErrorProviderTerminated);
    if (!reply->empty()) return std::unexpected(*reply);
    return {};
}

}  // namespace

void set_request_timeout(std::chrono::milliseconds timeout) { g_timeout_ms = timeout.count(); }

std::expected<ConnectionKey, std::string> connect_sync_root(const fs::path& root, FetchDataCallback fetch_data,
                                                            void* callback_context, std::uint32_t /*flags*/) {
    if (!fetch_data) return cf_fail(kErrorInvalidParameter);
    // A filter left by a provider that died answers nothing; the folder must show its files
    // again before anything can look at it.
    if (auto recovered = recover_stale_filter(root); !recovered) return std::unexpected(recovered.error());
    std::error_code ec;
    fs::path canon = fs::canonical(root, ec);
    if (ec) return std::unexpected(base::os_error_text(ec.value()));
    bool registered = false;
    for (const auto& r : registered_sync_roots()) registered = registered || r.path == canon;
    if (!registered) return cf_fail(kErrorNotASyncRoot);

    std::lock_guard serial(g_connect_mutex);
    {
        std::lock_guard l(g_mutex);
        for (const auto& [key, c] : g_connections)
            if (c->root == canon) return cf_fail(kErrorAlreadyConnected);
    }
    auto base = endpoint_of(canon);
    if (!base) return std::unexpected(base.error());
    auto c = std::make_shared<Connection>();
    c->root = canon;
    c->callback = fetch_data;
    c->context = callback_context;
    c->socket_path = base->string() + ".sock";
    // The lock says who the provider is; a socket left by a provider that died is stale
    // once its lock is free.
    c->lock_fd.reset(open((base->string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!c->lock_fd) return std::unexpected(errno_text());
    if (flock(c->lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return cf_fail(kErrorAlreadyConnected);
        return std::unexpected(errno_text());
    }
    auto addr = socket_address(c->socket_path);
    if (!addr) return std::unexpected(addr.error());
    (void)unlink(c->socket_path.c_str());
    // Non-blocking: a peer that gave up between the poll and the accept must not stall it.
    c->listen_fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!c->listen_fd) return std::unexpected(errno_text());
    if (bind(c->listen_fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
        chmod(c->socket_path.c_str(), 0600) != 0 || listen(c->listen_fd.get(), 16) != 0)
        return std::unexpected(errno_text());
    c->wake_fd.reset(eventfd(0, EFD_CLOEXEC));
    if (!c->wake_fd) return std::unexpected(errno_text());
    c->key = g_next_key++;
    try {
        c->acceptor = std::thread(accept_loop, c);
    } catch (const std::system_error& e) {
        (void)unlink(c->socket_path.c_str());
        return std::unexpected(base::os_error_text(e.code().value()));
    }
    {
        std::lock_guard l(g_mutex);
        g_connections[c->key] = c;
    }
    // Without the filter the connection still serves fills that are asked for, and the
    // placeholders stay closed to every program rather than read as zeros.
    if (auto filter = detail::mount_filter(canon, fs::absolute(root))) {
        std::lock_guard l(g_mutex);
        c->filter = std::move(*filter);
    } else {
        fw::log_line("cloud files: " + canon.string() + " has no filter, its placeholders open only when asked: " +
                     filter.error());
    }
    return c->key;
}

std::expected<void, std::string> disconnect_sync_root(ConnectionKey key) {
    std::lock_guard serial(g_connect_mutex);
    std::shared_ptr<Connection> c;
    std::map<std::int64_t, std::shared_ptr<Pending>> open_requests;
    {
        std::lock_guard l(g_mutex);
        auto it = g_connections.find(key);
        if (it == g_connections.end()) return cf_fail(kErrorInvalidParameter);
        c = it->second;
        g_connections.erase(it);
        c->closing = true;
        open_requests = std::move(c->by_transfer);
        c->by_transfer.clear();
        c->by_file.clear();
    }
    for (auto& [tk, p] : open_requests) {
        std::lock_guard l(p->m);
        finish_locked(*p, cf_error_text(kErrorProviderTerminated));
    }
    // Its callers waited for the fills just ended; nothing else holds the filter's threads.
    if (c->filter) detail::unmount_filter(c->filter);
    std::uint64_t one = 1;
    (void)!write(c->wake_fd.get(), &one, sizeof one);
    c->acceptor.join();
    for (auto& client : c->clients) shutdown(client->fd.get(), SHUT_RDWR);
    for (auto& client : c->clients) client->thread.join();
    c->clients.clear();
    (void)unlink(c->socket_path.c_str());
    c->lock_fd.reset();
    return {};
}

std::expected<void, std::string> execute_transfer(ConnectionKey key, std::int64_t transfer_key,
                                                  std::int64_t request_key, const TransferData& data) {
    auto p = find_pending(key, transfer_key);
    if (!p) return cf_fail(kErrorInvalidRequest);
    std::lock_guard l(p->m);
    if (p->done || p->request_key != request_key) return cf_fail(kErrorInvalidRequest);
    p->last_activity = std::chrono::steady_clock::now();
    if (data.completion_status != kStatusSuccess) {
        finish_locked(*p, cf_error_text(kErrorUnsuccessful));
        return {};
    }
    const auto len = static_cast<std::int64_t>(data.buffer.size());
    if (data.offset < 0 || len > INT64_MAX - data.offset) return cf_fail(kErrorInvalidRequest);
    const char* b = data.buffer.data();
    std::int64_t at = data.offset, left = len;
    while (left > 0) {
        ssize_t w = pwrite(p->part.get(), b, static_cast<std::size_t>(left), at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            auto e = w < 0 ? errno_text() : base::os_error_text(EIO);
            finish_locked(*p, e);
            return std::unexpected(e);
        }
        b += w;
        at += w;
        left -= w;
    }
    add_range(p->written, data.offset, data.offset + len);
    // The content is flushed before it takes the placeholder's place; writing it back while it
    // arrives leaves that flush little to wait for.
    if (len > 0) (void)sync_file_range(p->part.get(), data.offset, len, SYNC_FILE_RANGE_WRITE);
    if (data.last) {
        const std::int64_t end = data.offset + len;
        // The content is what was given: a longer one than the placeholder announced is
        // kept whole, never cut.
        if (ftruncate(p->part.get(), end) != 0) {
            finish_locked(*p, errno_text());
        } else {
            finish_locked(*p, whole_up_to(*p, end) ? std::string() : cf_error_text(kErrorUnsuccessful));
        }
        if (!p->error.empty()) return std::unexpected(p->error);
    }
    return {};
}

std::expected<void, std::string> report_provider_progress(ConnectionKey key, std::int64_t transfer_key,
                                                          std::int64_t total, std::int64_t completed) {
    if (total < 0 || completed < 0) return cf_fail(kErrorInvalidParameter);
    auto p = find_pending(key, transfer_key);
    if (!p) return cf_fail(kErrorInvalidRequest);
    std::lock_guard l(p->m);
    p->last_activity = std::chrono::steady_clock::now();
    return {};
}

std::expected<void, std::string> hydrate_placeholder(int fd, std::int64_t offset, std::int64_t length) {
    if (offset < 0 || (length != -1 && length < 0)) return cf_fail(kErrorInvalidParameter);
    struct stat st{};
    if (fstat(fd, &st) != 0) return std::unexpected(errno_text());
    auto s = detail::read_stored(fd);
    if (!s) return std::unexpected(s.error());
    if (!*s) return cf_fail(kErrorNotACloudFile);
    if (!S_ISREG(st.st_mode)) return cf_fail(kErrorInvalidRequest);
    if (!(*s)->dehydrated) return {};
    // The name the kernel gives the descriptor is the one other programs see, also for a file
    // this process reached beneath the filter.
    auto path = detail::fd_path(fd);
    if (!path) return std::unexpected(path.error());
    std::shared_ptr<Connection> mine;
    {
        std::lock_guard l(g_mutex);
        for (const auto& [key, c] : g_connections)
            if (detail::path_within(c->root, *path)) mine = c;
    }
    // The provider's own process asks itself; any other goes through the socket.
    if (mine) return serve_request(mine, *path, static_cast<std::uint32_t>(getpid()));
    auto root = sync_root_of(*path);
    if (!root) return cf_fail(kErrorNotASyncRoot);
    return request_remote(root->path, *path);
}

namespace detail {

std::expected<void, std::string> fill_placeholder(const fs::path& root, const fs::path& file, std::uint32_t pid) {
    std::shared_ptr<Connection> mine;
    {
        std::lock_guard l(g_mutex);
        for (const auto& [key, c] : g_connections)
            if (c->root == root) mine = c;
    }
    if (!mine) return cf_fail(kErrorProviderNotRunning);
    return serve_request(mine, file, pid);
}

}  // namespace detail

}  // namespace platform::cf
