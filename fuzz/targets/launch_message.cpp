// The single-instance message as the primary reads it from its socket. An accepted message
// is exactly the writer's form of what was read (the rest of the stream stays unread), and a
// launch made from the input goes through writer and reader unchanged.
#include "framework/launch_wire.h"

#include "fuzz/target.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

std::expected<fw::LaunchRequest, std::string> through_socket(std::string_view bytes) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(sv[0], bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        off += static_cast<std::size_t>(n);
    }
    ::shutdown(sv[0], SHUT_WR);
    auto r = fw::read_launch(sv[1], std::chrono::steady_clock::now() + std::chrono::seconds(5), -1);
    ::close(sv[0]);
    ::close(sv[1]);
    return r;
}

}  // namespace

WL_FUZZ_TARGET(launch_message) {
    // A socket's buffer holds this much without a reader on the other side.
    if (input.size() > 64 * 1024) return;
    if (auto r = through_socket(input)) {
        WL_FUZZ_CHECK(input.starts_with(fw::encode_launch(*r)));
    }

    fw::LaunchRequest made;
    std::size_t start = 0;
    for (bool first = true;; first = false) {
        const auto end = input.find('\n', start);
        std::string part(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (first) made.cwd = std::move(part);
        else made.args.push_back(std::move(part));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    auto back = through_socket(fw::encode_launch(made));
    WL_FUZZ_CHECK(back && *back == made);
}
