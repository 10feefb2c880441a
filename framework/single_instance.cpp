#include "framework/single_instance.h"

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "framework/launch_wire.h"
#include "framework/log.h"
#include "framework/main_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace fw {
namespace {

using Clock = std::chrono::steady_clock;

// Wire format, both ways on one stream connection: the later process sends the magic, a
// count of texts (working directory first, then each argument) and each text as a length
// and its bytes; the primary answers with one acknowledgement byte once it has the whole
// launch queued. Lengths make every byte value safe inside a text.
constexpr char kMagic[4] = {'F', 'W', 'S', '1'};
constexpr char kAck = 'K';
// Well above what a kernel lets a command line be, low enough that a bad length cannot make
// the primary allocate without bound.
constexpr std::uint32_t kMaxTexts = 1u << 16;
constexpr std::uint64_t kMaxBytes = 64ull << 20;
// Pause between attempts to reach a primary that holds the lock but is not listening yet.
constexpr auto kRetryPause = std::chrono::milliseconds(5);

using base::os_error_text;
using Fd = base::UniqueFd;

// Rounded up, so that a wait that timed out finds the deadline passed.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

bool passed(Clock::time_point deadline) { return Clock::now() >= deadline; }

// Waits until fd is ready for `events`; an error on timeout, or when wake_fd (if any) fires.
std::expected<void, std::string> wait_ready(int fd, short events, Clock::time_point deadline, int wake_fd) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
        int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, remaining_ms(deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) return std::unexpected("timed out");
        if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return std::unexpected("shutting down");
        return {};
    }
}

std::expected<void, std::string> read_exact(int fd, void* buf, std::size_t n, Clock::time_point deadline,
                                            int wake_fd = -1) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        if (auto r = wait_ready(fd, POLLIN, deadline, wake_fd); !r) return r;
        ssize_t got = ::recv(fd, p, n, 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (got == 0) return std::unexpected("connection closed early");
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return {};
}

std::expected<void, std::string> write_all(int fd, const std::string& data, Clock::time_point deadline) {
    std::size_t off = 0;
    while (off < data.size()) {
        if (auto r = wait_ready(fd, POLLOUT, deadline, -1); !r) return r;
        ssize_t put = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(os_error_text(errno));
        }
        off += static_cast<std::size_t>(put);
    }
    return {};
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t get_u32(const unsigned char* b) {
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

std::uint64_t encoded_size(const LaunchRequest& r) {
    std::uint64_t n = r.cwd.size();
    for (const auto& a : r.args) n += a.size();
    return n;
}

// Whether the other end has closed the connection (or reset it).
bool peer_closed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    char c = 0;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

struct HandOverFailure {
    std::string error;
    // The primary closed the connection without an answer: it was quitting and never queued
    // the launch, so the launch may go to whoever is primary next. Any other failure leaves
    // the launch where the primary may still read it (a primary that is stopped reads it once
    // it runs again), and sending it again would have it handled twice.
    bool may_retry = false;
};

std::expected<void, HandOverFailure> hand_over(int fd, const std::string& message, Clock::time_point deadline) {
    auto failed = [fd](std::string error) { return std::unexpected(HandOverFailure{std::move(error), peer_closed(fd)}); };
    if (auto w = write_all(fd, message, deadline); !w) return failed(w.error());
    char ack = 0;
    if (auto r = read_exact(fd, &ack, 1, deadline); !r) return failed(r.error());
    if (ack != kAck) return std::unexpected(HandOverFailure{"unexpected answer", false});
    return {};
}

bool valid_id(const std::string& id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
           id.find('\0') == std::string::npos && id.size() <= 200;
}

sockaddr_un socket_address(const std::filesystem::path& p) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.c_str(), p.native().size());
    return addr;
}

}  // namespace

std::string encode_launch(const LaunchRequest& r) {
    std::string out(kMagic, sizeof kMagic);
    put_u32(out, static_cast<std::uint32_t>(r.args.size() + 1));
    auto text = [&](const std::string& s) {
        put_u32(out, static_cast<std::uint32_t>(s.size()));
        out += s;
    };
    text(r.cwd);
    for (const auto& a : r.args) text(a);
    return out;
}

std::expected<LaunchRequest, std::string> read_launch(int fd, Clock::time_point deadline, int wake_fd) {
    unsigned char head[8];
    if (auto r = read_exact(fd, head, sizeof head, deadline, wake_fd); !r) return std::unexpected(r.error());
    if (std::memcmp(head, kMagic, sizeof kMagic) != 0) return std::unexpected("not a launch message");
    std::uint32_t count = get_u32(head + 4);
    if (count == 0 || count > kMaxTexts) return std::unexpected("bad number of texts " + std::to_string(count));
    std::vector<std::string> texts;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        unsigned char len_bytes[4];
        if (auto r = read_exact(fd, len_bytes, 4, deadline, wake_fd); !r) return std::unexpected(r.error());
        std::uint32_t len = get_u32(len_bytes);
        total += len;
        if (total > kMaxBytes) return std::unexpected("launch message too large");
        std::string s(len, '\0');
        if (auto r = read_exact(fd, s.data(), len, deadline, wake_fd); !r) return std::unexpected(r.error());
        texts.push_back(std::move(s));
    }
    LaunchRequest req;
    req.cwd = std::move(texts.front());
    req.args.assign(std::make_move_iterator(texts.begin() + 1), std::make_move_iterator(texts.end()));
    return req;
}

struct SingleInstance::Impl {
    bool primary = false;
    std::string hand_over_error;  // a later process whose launch the primary did not take
    std::filesystem::path socket_path;
    Fd lock;
    Fd listen_sock;
    Fd wake;
    std::thread listener;
    std::shared_ptr<const OnLaunch> on_launch;
    std::chrono::milliseconds timeout{};

    ~Impl() {
        if (listener.joinable()) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
            listener.join();
        }
        // Removed while the lock is still ours, so it can only be our own socket.
        if (listen_sock) ::unlink(socket_path.c_str());
    }

    void serve() {
        for (;;) {
            pollfd fds[2] = {{listen_sock.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                log_line("single instance: poll failed: " + os_error_text(errno));
                return;
            }
            if (fds[1].revents & POLLIN) return;
            Fd conn(::accept4(listen_sock.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) continue;
            handle(conn.get());
        }
    }

    // One connection at a time: launches reach on_launch in the order they arrived.
    void handle(int fd) {
        // The folder is private already; the peer check keeps a socket in a shared runtime
        // folder from taking launches of another user.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
            log_line("single instance: refused a launch from another user");
            return;
        }
        auto req = read_launch(fd, Clock::now() + timeout, wake.get());
        if (!req) {
            log_line("single instance: dropped a bad launch message: " + req.error());
            return;
        }
        run_on_main_thread([f = on_launch, r = std::move(*req)]() mutable { (*f)(std::move(r)); });
        std::string ack(1, kAck);
        if (auto w = write_all(fd, ack, Clock::now() + timeout); !w)
            log_line("single instance: could not acknowledge a launch: " + w.error());
    }
};

LaunchRequest this_launch(int argc, char** argv) {
    LaunchRequest r;
    std::string buf(PATH_MAX, '\0');
    if (::getcwd(buf.data(), buf.size())) r.cwd = buf.c_str();
    for (int i = 0; i < argc; ++i) r.args.emplace_back(argv[i]);
    return r;
}

std::expected<std::filesystem::path, std::string> single_instance_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return std::filesystem::path(runtime);
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path dir = std::filesystem::path(tmp && tmp[0] == '/' ? tmp : "/tmp") /
                                ("single-instance-" + std::to_string(::geteuid()));
    auto refuse = [&](const std::string& why) {
        return std::unexpected("unsafe folder for the instance socket " + dir.string() + ": " + why);
    };
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // Our own new folder: make it 0700 whatever the umask left.
        ::chmod(dir.c_str(), 0700);
    } else if (errno != EEXIST) {
        return refuse(os_error_text(errno));
    }
    // lstat, not stat: a link planted in a shared /tmp must not lead our socket elsewhere.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return refuse(os_error_text(errno));
    if (S_ISLNK(st.st_mode)) return refuse("it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return refuse("it is not a folder");
    if (st.st_uid != ::geteuid()) return refuse("it belongs to another user");
    if ((st.st_mode & 07777) != 0700) return refuse("other users have access to it");
    return dir;
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;
bool SingleInstance::primary() const { return impl_->primary; }
bool SingleInstance::handed_over() const { return !impl_->primary && impl_->hand_over_error.empty(); }
const std::string& SingleInstance::hand_over_error() const { return impl_->hand_over_error; }
const std::filesystem::path& SingleInstance::socket_path() const { return impl_->socket_path; }

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::start(
    std::string id, LaunchRequest self, OnLaunch on_launch, std::chrono::milliseconds timeout) {
    if (!valid_id(id)) return std::unexpected("application id cannot name a socket: \"" + id + "\"");
    if (!on_launch) return std::unexpected("no launch handler given");
    auto folder = single_instance_folder();
    if (!folder) return std::unexpected(folder.error());

    auto impl = std::make_unique<Impl>();
    impl->socket_path = *folder / (id + ".sock");
    impl->timeout = timeout;
    impl->on_launch = std::make_shared<const OnLaunch>(std::move(on_launch));
    if (impl->socket_path.native().size() >= sizeof(sockaddr_un::sun_path))
        return std::unexpected("socket path too long: " + impl->socket_path.string());
    const auto lock_path = *folder / (id + ".lock");
    // Close-on-exec: a child the primary starts must not keep the lock after the primary dies.
    impl->lock = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!impl->lock) return std::unexpected("cannot open " + lock_path.string() + ": " + os_error_text(errno));

    auto try_lock = [&]() -> std::expected<bool, std::string> {
        for (;;) {
            if (::flock(impl->lock.get(), LOCK_EX | LOCK_NB) == 0) return true;
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return false;
            return std::unexpected("cannot lock " + lock_path.string() + ": " + os_error_text(errno));
        }
    };

    auto become_primary = [&]() -> std::expected<std::unique_ptr<SingleInstance>, std::string> {
        // We hold the lock, so whatever socket is there was left by a primary that died.
        struct stat st {};
        if (::lstat(impl->socket_path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode))
                return std::unexpected(impl->socket_path.string() + " exists and is not a socket");
            if (::unlink(impl->socket_path.c_str()) != 0 && errno != ENOENT)
                return std::unexpected("cannot remove stale socket " + impl->socket_path.string() + ": " +
                                       os_error_text(errno));
        }
        Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!sock) return std::unexpected("cannot create socket: " + os_error_text(errno));
        auto addr = socket_address(impl->socket_path);
        if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return std::unexpected("cannot bind " + impl->socket_path.string() + ": " + os_error_text(errno));
        impl->listen_sock = std::move(sock);
        if (::listen(impl->listen_sock.get(), SOMAXCONN) != 0)
            return std::unexpected("cannot listen on " + impl->socket_path.string() + ": " + os_error_text(errno));
        impl->wake = Fd(::eventfd(0, EFD_CLOEXEC));
        if (!impl->wake) return std::unexpected("cannot create eventfd: " + os_error_text(errno));
        impl->primary = true;
        Impl* raw = impl.get();
        impl->listener = std::thread([raw] { raw->serve(); });
        return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    };

    auto locked = try_lock();
    if (!locked) return std::unexpected(locked.error());
    if (*locked) return become_primary();

    // Another process holds the lock. It may still be on its way to listening, or may quit
    // before it has answered us; then its lock comes free and we take its place, or the next
    // primary gets the launch. A primary that stays silent until the deadline does not
    // acknowledge it (one that was stopped still reads it once it runs again). Whatever
    // happens from here, this process is a later one: what it could not hand over is
    // reported, not fatal.
    auto not_handed_over = [&](std::string error) {
        impl->lock.reset();
        impl->hand_over_error = std::move(error);
        return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    };
    if (self.args.size() + 1 > kMaxTexts || encoded_size(self) > kMaxBytes)
        return not_handed_over("launch too large to hand to the running instance");
    const std::string message = encode_launch(self);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::string error;
        Fd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!conn) return not_handed_over("cannot create socket: " + os_error_text(errno));
        auto addr = socket_address(impl->socket_path);
        if (::connect(conn.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            auto sent = hand_over(conn.get(), message, deadline);
            if (sent) {
                impl->lock.reset();
                return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
            }
            error = "could not hand the launch to the running instance: " + sent.error().error;
            if (!sent.error().may_retry || passed(deadline)) return not_handed_over(error);
        } else {
            int err = errno;
            error = "the running instance is not answering at " + impl->socket_path.string() + ": " +
                    os_error_text(err);
            if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN && err != EINTR) return not_handed_over(error);
        }
        locked = try_lock();
        if (!locked) return not_handed_over(locked.error());
        if (*locked) return become_primary();
        if (passed(deadline)) return not_handed_over(error);
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace fw
