// Two clients on a network of their own: two network namespaces joined by a veth pair, each
// with its own system bus, avahi-daemon, /run and host name. Each client is this program again
// (the test NearbyNode.Serve), running the real command bodies behind the dispatcher; the test
// talks to it over a pipe, one JSON line per request and per answer. Needs root.
#include "commands/harness.h"
#include "commands/nearby.h"
#include "fakes/child_process.h"
#include "nearby/connections.h"
#include "nearby/frames.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/defs.h>
#include <avahi-common/simple-watch.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using wl::commands::testing::Answers;
using wl::commands::testing::describe;
using wl::commands::testing::make_invocation;

namespace {

using Clock = std::chrono::steady_clock;

// True only when the program could be started and ended by itself with status 0. A failed spawn,
// another exit status and death by a signal all give false, so callers need just one test per
// command.
bool run_quietly(const std::vector<std::string>& argv) {
    std::string error;
    pid_t pid = fakes::spawn_tied(argv, {}, &error);
    if (pid < 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- the node: one client in its namespace ----

bool wait_for_path(const char* path, std::chrono::milliseconds limit) {
    // Looks every 10 ms. A true result says only that the path exists, not that a process answers
    // behind it.
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(10ms))
        if (::access(path, F_OK) == 0) return true;
    return false;
}

// Makes a new client for each question. With no flags set, creating the client fails when the
// daemon is not on the bus, and a daemon that is still registering its host name does not count
// either, because only the running state gives true.
bool avahi_answers() {
    auto* poll = avahi_simple_poll_new();
    int error = 0;
    auto* client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, &error);
    bool ok = client && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
    if (client) avahi_client_free(client);
    avahi_simple_poll_free(poll);
    return ok;
}

// The IPv4 addresses that this node's mDNS daemon has for `host`, once every one of `present`
// is among them and none of `absent`, or when `limit` has passed.
std::vector<std::string> host_addresses(const std::string& host, const std::set<std::string>& present,
                                        const std::set<std::string>& absent, std::chrono::milliseconds limit) {
    // The browser's callback is a plain function pointer and captures nothing, so it reaches this
    // set through its `data` argument. The set must outlive the client, and it does: the client is
    // freed before the function returns.
    struct Seen {
        std::set<std::string> addrs;
    } seen;
    auto* poll = avahi_simple_poll_new();
    int error = 0;
    auto* client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, &error);
    AvahiRecordBrowser* browser = nullptr;
    if (client)
        browser = avahi_record_browser_new(
            client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, host.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A,
            AvahiLookupFlags(0),
            [](AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char*, uint16_t,
               uint16_t, const void* rdata, size_t size, AvahiLookupResultFlags, void* data) {
                // Browser events that carry no record, such as the one for an exhausted cache,
                // also come through here. Only an added or removed record whose data is the four
                // bytes of an IPv4 address may touch the set.
                if (size != 4 || (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)) return;
                char text[INET_ADDRSTRLEN];
                ::inet_ntop(AF_INET, rdata, text, sizeof text);
                auto& s = static_cast<Seen*>(data)->addrs;
                if (event == AVAHI_BROWSER_NEW) s.insert(text);
                else s.erase(text);
            },
            &seen);
    auto done = [&] {
        return std::ranges::all_of(present, [&](const auto& a) { return seen.addrs.contains(a); }) &&
               std::ranges::none_of(absent, [&](const auto& a) { return seen.addrs.contains(a); });
    };
    // Callbacks run only inside the iterate call, on this thread, so the set needs no lock. Each
    // round waits at most 50 ms, which keeps the deadline in force when no event comes. Without a
    // browser the loop is skipped and the result is empty.
    for (auto until = Clock::now() + limit; browser && !done() && Clock::now() < until;)
        avahi_simple_poll_iterate(poll, 50);
    // Freeing the client also frees its browser. The poll object goes last because the client
    // still uses it while it is taken down.
    if (client) avahi_client_free(client);
    avahi_simple_poll_free(poll);
    return {seen.addrs.begin(), seen.addrs.end()};
}

// Sends the bytes as they are and reports only how the connection ends: "eof" when the other side
// closes it in order, "no end" on a timeout or reset, "no connection" when the connect fails. What
// the other side sends is read and dropped.
std::string raw_exchange(const std::string& addr, int port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "no connection";
    }
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // The ten seconds hold for each receive, not for the exchange as a whole. When they pass, recv
    // gives a negative result, which is reported as "no end".
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    std::string out = "eof";
    for (;;) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n < 0) {
            out = "no end";
            break;
        }
    }
    ::close(fd);
    return out;
}

// Brings the node up in stages, answers requests until its input ends, then takes everything down
// in reverse. The results 10 to 13 name the stage that failed: /run, host name, bus, mDNS daemon.
// The mount must come first, because the bus socket is created below /run and would otherwise be
// looked for in the machine's own.
int serve_node(const std::string& host) {
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0) return 10;
    ::mkdir("/run/dbus", 0755);
    ::mkdir("/run/avahi-daemon", 0755);
    // The name must be set before avahi-daemon starts, which announces the host under it. The
    // change stays in this node because the process was started in a UTS namespace of its own.
    if (::sethostname(host.c_str(), host.size()) != 0) return 11;
    std::string error;
    pid_t bus = fakes::spawn_tied({"dbus-daemon", "--system", "--nofork", "--nopidfile"}, {}, &error);
    // The daemon started next connects to this bus, so the socket has to be there first.
    if (bus < 0 || !wait_for_path("/run/dbus/system_bus_socket", 5s)) return 12;
    pid_t avahi = fakes::spawn_tied({"avahi-daemon", "--no-chroot", "--no-drop-root", "--no-rlimits"}, {}, &error);
    bool up = false;
    for (auto until = Clock::now() + 10s; !up && Clock::now() < until; std::this_thread::sleep_for(20ms))
        up = avahi_answers();
    if (avahi < 0 || !up) return 13;

    fw::StateRegistry registry;
    wl::commands::register_stand_in_states(registry);
    wl::Runtime runtime(2, 1);
    wl::commands::CommandContext ctx(registry, &runtime);
    wl::commands::wire_nearby(ctx);
    std::mutex windows_m;
    std::set<std::string> windows;
    // There is no main loop in a node, so work meant for the main thread runs at once on the
    // thread that posts it.
    ctx.hooks.post_to_main = [](std::function<void()> f) { f(); };
    // Gives the window list last set by the "windows" request. Both sides take the lock, so a
    // command sees either the old list or the new one, never a half replaced one.
    ctx.hooks.list_windows = [&] {
        std::lock_guard l(windows_m);
        std::vector<wl::commands::WindowInfo> out;
        for (const auto& w : windows) out.push_back({w, true});
        return out;
    };
    // Runs one command as the given window and waits for its first reply, which comes back as text
    // such as "json:null" or "error:busy:w1". A command that no handler takes, or that does not
    // reply in time, gives "no answer".
    auto call = [&](const std::string& window, const std::string& cmd, fw::Json args) {
        auto answers = std::make_shared<Answers>();
        auto inv = make_invocation(cmd, std::move(args), answers, window);
        if (!wl::invoke_handler(ctx, inv) || !answers->wait_for(1)) return std::string("no answer");
        std::lock_guard l(answers->m);
        return describe(answers->replies[0]);
    };

    // Tells the test's side that requests may come. Standard output is a pipe here and therefore
    // fully buffered, so without the flush this line, like each answer below, would stay in the
    // process while the other side waits.
    std::printf("ready\n");
    std::fflush(stdout);
    char* line = nullptr;
    std::size_t cap = 0;
    // The loop ends when the test closes its end of the pipe, which is the node's signal to shut
    // down. Each request gets exactly one answer line; a branch that printed more or less would
    // shift all later answers.
    while (::getline(&line, &cap, stdin) > 0) {
        auto req = fw::Json::parse(line);
        const std::string op = req["op"];
        fw::Json answer;
        if (op == "call") {
            answer = call(req["window"], req["cmd"], req["args"]);
        } else if (op == "send_many") {
            // The real command, many times: "m0", "m1", ... from `from` on.
            int from = req["from"], count = req["count"];
            // Stops at the first send that is not accepted and answers with that error. From 2000
            // with count 1000, it sends "m2000" to "m2999" and answers "sent".
            std::string failed;
            for (int i = from; i < from + count && failed.empty(); ++i) {
                auto r = call(req["window"], "nearby_send", {{"conn", req["conn"]}, {"data", "m" + std::to_string(i)}});
                if (r != "json:null") failed = r;
            }
            answer = failed.empty() ? "sent" : failed;
        } else if (op == "send_big") {
            // The text is built here from its size, so a frame of several megabytes does not have
            // to cross the request pipe.
            answer = call(req["window"], "nearby_send",
                          {{"conn", req["conn"]}, {"data", std::string(req["size"].get<std::size_t>(), 'x')}});
        } else if (op == "host_addrs") {
            answer = host_addresses(req["host"], req["present"], req["absent"], std::chrono::milliseconds(req["ms"].get<int>()));
        } else if (op == "windows") {
            std::lock_guard l(windows_m);
            // Replaces the whole list: a window left out of the request counts as closed from now
            // on.
            windows = req["open"].get<std::set<std::string>>();
            answer = "ok";
        } else if (op == "raw") {
            answer = raw_exchange(req["addr"], req["port"], fw::Json::parse(req["bytes"].dump()).get<std::string>());
        } else if (op == "raw_hex") {
            std::string hex = req["hex"], bytes;
            // Two digits make one byte, so "0000000341ff42" becomes seven bytes. Hex is used
            // because a JSON string cannot carry bytes that are not valid UTF-8.
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            answer = raw_exchange(req["addr"], req["port"], bytes);
        } else {
            answer = "unknown op";
        }
        std::printf("%s\n", answer.dump().c_str());
        std::fflush(stdout);
    }
    std::free(line);
    // The run is released while the mDNS daemon and the bus still live. The daemon then ends
    // before the bus it is connected to.
    wl::commands::release_nearby(ctx);
    fakes::end_child(avahi);
    fakes::end_child(bus);
    return 0;
}

// ---- the test's side ----

class Node {
public:
    // Starts the node and waits until it says it is ready. The host name travels in an environment
    // variable that is set only around the spawn: left in place, it would make the fixture's SetUp
    // skip every test in this process.
    Node(const std::string& netns, const std::string& host) {
        // `to` carries requests to the node's input, `from` its answers back. Close-on-exec
        // matters because two nodes are started: if the second inherited the first one's request
        // pipe, closing it here would not end the first one's input.
        int to[2], from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
        ::setenv("WL_NEARBY_NODE", host.c_str(), 1);
        std::string error;
        // The network namespace comes from ip, the mount and UTS namespaces from unshare, so that
        // /run and the host name can be changed without touching the machine. The filter makes the
        // new process run only the serving test and not the network tests again.
        pid_ = fakes::spawn_tied({"ip", "netns", "exec", netns, "unshare", "--mount", "--uts", "--fork", "--kill-child",
                                  "--", self_exe(), "--gtest_filter=NearbyNode.Serve"},
                                 {{to[0], 0}, {from[1], 1}, {2, 2}}, &error);
        ::unsetenv("WL_NEARBY_NODE");
        ::close(to[0]);
        ::close(from[1]);
        // The node's ends were closed just above. If this process kept the writing end of the
        // answer pipe, a node that died would never show as end of file.
        in_ = to[1];
        out_ = from[0];
        // The test program's own banner comes first.
        for (auto until = Clock::now() + 20s; !ready_ && Clock::now() < until;) {
            auto line = read_line(20s);
            if (line.empty() && buf_.empty() && Clock::now() >= until) break;
            ready_ = line == "ready";
            // Blank lines and the test library's "Note:" and "[" lines are passed over. Any other
            // text before "ready" is taken as a failed start, and ready_ stays false.
            if (!line.empty() && !ready_ && !line.starts_with("Note:") && !line.starts_with("[")) break;
        }
    }
    // Closing the request pipe asks the node to leave by itself, which lets it release its run. It
    // has up to 500 waits of 10 ms, about five seconds, before end_child is called. The answer
    // pipe stays open until then, so a late print does not hit a closed pipe.
    ~Node() {
        if (in_ >= 0) ::close(in_);
        if (pid_ > 0) {
            int status;
            for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
            fakes::end_child(pid_);
        }
        if (out_ >= 0) ::close(out_);
    }
    bool ready() const { return ready_; }

    // Writes one line and reads one line, with no number to match them. The limit must therefore
    // be longer than the node can take: an answer that came after it would be read as the answer
    // to the next request. Failures come back as plain strings, which make the caller's comparison
    // fail with a readable text.
    fw::Json request(fw::Json req, std::chrono::milliseconds limit = 30s) {
        auto text = req.dump() + "\n";
        if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "write failed";
        auto line = read_line(limit);
        if (line.empty()) return "no answer";
        return fw::Json::parse(line);
    }
    std::string call(const std::string& window, const std::string& cmd, fw::Json args = fw::Json::object()) {
        return request({{"op", "call"}, {"window", window}, {"cmd", cmd}, {"args", std::move(args)}}).get<std::string>();
    }
    // The events of `window`'s run from now until `done` holds of all collected, or the limit.
    std::vector<fw::Json> poll_until(const std::string& window, const std::function<bool(const std::vector<fw::Json>&)>& done,
                                     std::chrono::milliseconds limit = 20s) {
        std::vector<fw::Json> got;
        for (auto until = Clock::now() + limit; Clock::now() < until;) {
            auto r = call(window, "nearby_poll");
            // The text after the five characters "json:" is the array of events. A poll takes the
            // events out of the node's queue, so what is returned here will not show up in a later
            // call. Error answers are ignored and polled over until the limit.
            if (r.starts_with("json:"))
                for (auto& e : fw::Json::parse(r.substr(5))) got.push_back(std::move(e));
            if (done(got)) break;
            std::this_thread::sleep_for(5ms);
        }
        return got;
    }

private:
    static std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

    // Takes a line from the buffer first, even when the limit has passed, and reads the pipe only
    // when no whole line is there. Bytes after the line break stay for the next call. A timeout,
    // the end of the pipe and a read error all give an empty string.
    std::string read_line(std::chrono::milliseconds limit) {
        for (auto until = Clock::now() + limit;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                auto line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            // Computed anew each round, so a line that arrives in many pieces still has to be
            // complete within the one limit.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return {};
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
            char chunk[1 << 16];
            auto n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool ready_ = false;
    std::string buf_;
};

// Peer events have no "conn", so its presence is tested before it is read. The && chain keeps that
// order, and each match adds one.
std::size_t count_kind(const std::vector<fw::Json>& events, const std::string& t, std::uint64_t conn) {
    std::size_t n = 0;
    for (const auto& e : events) n += e["t"] == t && e.contains("conn") && e["conn"] == conn;
    return n;
}

// Two namespaces joined by a veth pair, on a subnet of their own.
class NearbyNet : public testing::Test {
protected:
    // Builds the network once for all tests of the fixture, so runs and window lists persist from
    // one test to the next. Without root, net_ stays null, and the check in SetUp ends each test
    // before it is used.
    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
        // At most five digits, which keeps "va" plus the tag well below the 15 characters an
        // interface name may have. Process 4123456 gives the tag 23456 and the subnet 10.231.206.
        const auto tag = std::to_string(::getpid() % 100000);
        net_ = new Net;
        auto& n = *net_;
        n.a = "wlnA" + tag;
        n.b = "wlnB" + tag;
        n.veth_a = "va" + tag;
        n.prefix = "10.231." + std::to_string(::getpid() % 250) + ".";
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "netns", "add", n.a},
            {"ip", "netns", "add", n.b},
            {"ip", "link", "add", "va" + tag, "netns", n.a, "type", "veth", "peer", "name", "vb" + tag, "netns", n.b},
            {"ip", "-n", n.a, "addr", "add", n.prefix + "1/24", "dev", "va" + tag},
            {"ip", "-n", n.b, "addr", "add", n.prefix + "2/24", "dev", "vb" + tag},
            {"ip", "-n", n.a, "link", "set", "lo", "up"},
            {"ip", "-n", n.b, "link", "set", "lo", "up"},
            {"ip", "-n", n.a, "link", "set", "va" + tag, "up", "multicast", "on"},
            {"ip", "-n", n.b, "link", "set", "vb" + tag, "up", "multicast", "on"},
            // An address that answers nothing: frames to it leave, and nobody replies.
            {"ip", "-n", n.a, "neigh", "add", n.prefix + "99", "lladdr", "02:00:00:00:00:99", "dev", "va" + tag},
        };
        // Each step needs what the earlier ones made, so the first failure ends the setup. The
        // command is kept in `failed`, which SetUp shows for every test, and the nodes stay null.
        for (const auto& s : steps)
            if (!run_quietly(s)) {
                n.failed = "failed: ";
                for (const auto& a : s) n.failed += a + " ";
                return;
            }
        n.node_a = std::make_unique<Node>(n.a, "host-a" + tag);
        n.node_b = std::make_unique<Node>(n.b, "host-b" + tag);
        if (!n.node_a->ready() || !n.node_b->ready()) n.failed = "a node did not start";
    }
    // The nodes go first, since their processes live inside the namespaces. Results of the
    // deletions are ignored because a setup that broke off early may not have made both. The veth
    // pair disappears with its namespaces.
    static void TearDownTestSuite() {
        if (!net_) return;
        net_->node_a.reset();
        net_->node_b.reset();
        run_quietly({"ip", "netns", "del", net_->a});
        run_quietly({"ip", "netns", "del", net_->b});
        delete net_;
        net_ = nullptr;
    }
    void SetUp() override {
        if (std::getenv("WL_NEARBY_NODE")) GTEST_SKIP();
        ASSERT_EQ(::geteuid(), 0u) << "network namespaces need root";
        ASSERT_TRUE(net_->failed.empty()) << net_->failed;
    }

    struct Net {
        std::string a, b, prefix, veth_a;
        std::string failed;
        std::unique_ptr<Node> node_a, node_b;
    };
    static Net* net_;
    Node& A() { return *net_->node_a; }
    Node& B() { return *net_->node_b; }
    std::string addr_a() { return net_->prefix + "1"; }
    std::string addr_b() { return net_->prefix + "2"; }

    // Starts runs on both sides (ids that share their first eight characters) and gives the
    // ports.
    std::pair<int, int> start_both() {
        // A run left by an earlier test would answer the start with "error:running" for the same
        // id, so both sides are stopped first. Stopping without a run does no harm.
        A().call("w", "nearby_stop");
        B().call("w", "nearby_stop");
        auto pa = A().call("w", "nearby_start", {{"device", "samepref-alpha"}});
        auto pb = B().call("w", "nearby_start", {{"device", "samepref-bravo"}});
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // and the zero ports make the caller's own ASSERT_TRUE end the test.
        if (!pa.starts_with("json:") || !pb.starts_with("json:")) {
            ADD_FAILURE() << pa << " / " << pb;
            return {0, 0};
        }
        return {std::stoi(pa.substr(5)), std::stoi(pb.substr(5))};
    }
    std::uint64_t connect_a_to_b(int port_b) {
        // The number in the answer is A's id for the attempt, not proof of a connection. Whether
        // it worked arrives later as an "open" or a "close" event with that id.
        auto r = A().call("w", "nearby_connect", {{"device", "samepref-bravo"}, {"addr", addr_b()}, {"port", port_b}});
        EXPECT_TRUE(r.starts_with("json:")) << r;
        return r.starts_with("json:") ? std::stoull(r.substr(5)) : 0;
    }
};
NearbyNet::Net* NearbyNet::net_ = nullptr;

}  // namespace

TEST(NearbyNode, Serve) {
    const char* host = std::getenv("WL_NEARBY_NODE");
    if (!host) GTEST_SKIP() << "runs only as a node that the namespace tests start";
    std::fflush(stdout);
    // Leaves at once with the node's result as exit status, so the test library's closing lines
    // never reach the pipe that carries the answers.
    std::exit(serve_node(host));
}

TEST_F(NearbyNet, TwoClientsDiscoverEachOtherWithinThreeSeconds) {
    A().call("w", "nearby_stop");
    B().call("w", "nearby_stop");
    const auto started = Clock::now();
    auto [pa, pb] = start_both();
    ASSERT_TRUE(pa && pb);
    // The inner function keeps its own copy of the device, because it is called after this one has
    // returned and the argument is gone.
    auto peer_of = [](const std::string& device) {
        return [device](const std::vector<fw::Json>& got) {
            for (const auto& e : got)
                if (e["t"] == "peer" && e["device"] == device && e["up"] == true) return true;
            return false;
        };
    };
    auto seen_by_a = A().poll_until("w", peer_of("samepref-bravo"), 3s);
    auto seen_by_b = B().poll_until("w", peer_of("samepref-alpha"), 3s);
    // The two waits run one after the other and could take six seconds together. This bounds the
    // whole time, starts included: two seconds for A and an event already queued for B pass, two
    // seconds for each do not.
    EXPECT_LT(Clock::now() - started, 3500ms);
    // Ids that share their first eight characters: each is announced with its own address.
    auto check = [](const std::vector<fw::Json>& got, const std::string& device, const std::string& addr, int port,
                    const std::string& own) {
        bool found = false;
        for (const auto& e : got) {
            EXPECT_NE(e["device"], own) << e.dump();
            if (e["t"] != "peer" || e["device"] != device || e["up"] != true) continue;
            found = true;
            EXPECT_EQ(e["addrs"], fw::Json::array({addr})) << e.dump();
            EXPECT_EQ(e["port"], port) << e.dump();
        }
        EXPECT_TRUE(found) << device << " not seen: " << fw::Json(got).dump();
    };
    check(seen_by_a, "samepref-bravo", addr_b(), pb, "samepref-alpha");
    check(seen_by_b, "samepref-alpha", addr_a(), pa, "samepref-bravo");

    // A run that stops is withdrawn: the other side sees it go.
    EXPECT_EQ(B().call("w", "nearby_stop"), "json:null");
    auto gone = A().poll_until("w", [](const std::vector<fw::Json>& got) {
        for (const auto& e : got)
            if (e["t"] == "peer" && e["up"] == false) return true;
        return false;
    });
    ASSERT_FALSE(gone.empty());
    // Compares the written text, so the order of the keys and the absence of further ones are
    // checked as well. A peer that is gone has no addresses and port 0.
    EXPECT_EQ(gone.back().dump(), R"({"t":"peer","device":"samepref-bravo","addrs":[],"port":0,"up":false})");
}

TEST_F(NearbyNet, AnAddressThatComesOrGoesAfterTheStartReachesThePeer) {
    auto [pa, pb] = start_both();
    ASSERT_TRUE(pa);
    const std::string host = "weftlane-samepref-alpha.local";
    // What B's own mDNS daemon finds for A's host, once it finds `present` and not `absent`.
    auto addrs_at_b = [&](const std::vector<std::string>& present, const std::vector<std::string>& absent) {
        // The node looks for up to 15 seconds while the pipe waits 30, so its answer, even an
        // incomplete list, arrives before the request gives up.
        return B().request(
            {{"op", "host_addrs"}, {"host", host}, {"present", present}, {"absent", absent}, {"ms", 15000}}, 30s);
    };
    const std::string later = net_->prefix + "11";
    EXPECT_EQ(addrs_at_b({addr_a()}, {}), fw::Json::array({addr_a()}));

    // A second network on the same link, joined while the run goes on.
    ASSERT_TRUE(run_quietly({"ip", "-n", net_->a, "addr", "add", later + "/24", "dev", net_->veth_a}));
    EXPECT_EQ(addrs_at_b({addr_a(), later}, {}), fw::Json::array({addr_a(), later}));

    // And left again: the peer no longer finds it, and still finds the first.
    ASSERT_TRUE(run_quietly({"ip", "-n", net_->a, "addr", "del", later + "/24", "dev", net_->veth_a}));
    EXPECT_EQ(addrs_at_b({addr_a()}, {later}), fw::Json::array({addr_a()}));
}

TEST_F(NearbyNet, TenThousandMessagesArriveInOrderAndOneFullFrame) {
    auto [pa, pb] = start_both();
    ASSERT_TRUE(pb);
    auto id = connect_a_to_b(pb);
    // A close ends the wait too, so a failed connect is reported by the next line at once and not
    // after the full limit.
    auto opened = A().poll_until("w", [&](const auto& got) { return count_kind(got, "open", id) + count_kind(got, "close", id) > 0; });
    ASSERT_EQ(count_kind(opened, "open", id), 1u) << fw::Json(opened).dump();
    // Each side numbers the connection for itself, so B's id has to be taken from its own incoming
    // "open" event. Zero stands for not found yet.
    std::uint64_t in = 0;
    B().poll_until("w", [&](const std::vector<fw::Json>& got) {
        for (const auto& e : got)
            if (e["t"] == "open" && e["incoming"] == true) in = e["conn"];
        return in != 0;
    });
    ASSERT_NE(in, 0u);
    // In batches that the receiving queue holds whole, so that no event is dropped for want of
    // a poll.
    int next = 0;
    for (int batch = 0; batch < 10; ++batch) {
        ASSERT_EQ(A().request({{"op", "send_many"}, {"window", "w"}, {"conn", id}, {"from", batch * 1000}, {"count", 1000}}),
                  "sent");
        auto got = B().poll_until("w", [&](const auto& g) { return count_kind(g, "frame", in) >= 1000; });
        // Peer news can arrive at any time between the frames. Once it is removed, the exact size
        // check also catches a doubled frame or an unexpected close.
        std::erase_if(got, [](const fw::Json& e) { return e["t"] == "peer"; });
        ASSERT_EQ(got.size(), 1000u);
        for (const auto& e : got) {
            ASSERT_EQ(e["conn"], in);
            ASSERT_EQ(e["data"], "m" + std::to_string(next)) << "out of order";
            ++next;
        }
    }
    EXPECT_EQ(next, 10'000);
    // One byte too many must be refused without harming the connection, since the next send uses
    // the same one with the largest permitted size.
    EXPECT_EQ(A().request({{"op", "send_big"}, {"window", "w"}, {"conn", id}, {"size", wl::nearby::kMaxFrameBytes + 1}}),
              "error:too big");
    EXPECT_EQ(A().request({{"op", "send_big"}, {"window", "w"}, {"conn", id}, {"size", wl::nearby::kMaxFrameBytes}}),
              "json:null");
    auto big = B().poll_until("w", [&](const auto& g) { return count_kind(g, "frame", in) >= 1; });
    std::erase_if(big, [](const fw::Json& e) { return e["t"] == "peer"; });
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(big[0]["data"].get<std::string>(), std::string(wl::nearby::kMaxFrameBytes, 'x'));

    // Closing from A: B's reader sees the end, and both sides report one close.
    EXPECT_EQ(A().call("w", "nearby_close", {{"conn", id}}), "json:null");
    auto b_close = B().poll_until("w", [&](const auto& g) { return count_kind(g, "close", in) >= 1; });
    EXPECT_EQ(count_kind(b_close, "close", in), 1u);
    auto a_close = A().poll_until("w", [&](const auto& g) { return count_kind(g, "close", id) >= 1; });
    EXPECT_EQ(count_kind(a_close, "close", id), 1u);
    EXPECT_EQ(A().call("w", "nearby_send", {{"conn", id}, {"data", "late"}}), "error:closed");
}

TEST_F(NearbyNet, HostileFramesCloseWithExactlyOneClose) {
    auto [pa, pb] = start_both();
    ASSERT_TRUE(pb);
    B().poll_until("w", [](const auto&) { return true; }, 0ms);
    struct Case {
        const char* name;
        const char* hex;
    };
    // The first four bytes are the length, highest byte first. 00400001 is 4194305, followed by a
    // single byte, so the length alone must end the connection. 00000003 fits its three bytes, but
    // ff cannot occur in UTF-8.
    const Case cases[] = {
        {"length above the limit", "0040000178"},
        {"invalid text", "0000000341ff42"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(A().request({{"op", "raw_hex"}, {"addr", addr_b()}, {"port", pb}, {"hex", c.hex}}), "eof") << c.name;
        auto got = B().poll_until("w", [](const std::vector<fw::Json>& g) {
            for (const auto& e : g)
                if (e["t"] == "close") return true;
            return false;
        });
        // Nothing more follows.
        auto more = B().poll_until("w", [](const auto&) { return false; }, 200ms);
        // The second poll never finds its condition met and so collects for its full 200 ms. A
        // second close that came late would be added here and break the count below.
        got.insert(got.end(), more.begin(), more.end());
        std::vector<fw::Json> conn_events;
        for (const auto& e : got)
            if (e["t"] != "peer") conn_events.push_back(e);
        ASSERT_EQ(conn_events.size(), 2u) << c.name << fw::Json(got).dump();
        EXPECT_EQ(conn_events[0]["t"], "open") << c.name;
        EXPECT_EQ(conn_events[1].dump(), R"({"t":"close","conn":)" + conn_events[0]["conn"].dump() + "}") << c.name;
    }
}

TEST_F(NearbyNet, FailedConnectsGiveOneCloseAndNoOpen) {
    auto [pa, pb] = start_both();
    ASSERT_TRUE(pa);
    // Nothing listens on port 1: refused at once.
    auto refused = A().call("w", "nearby_connect", {{"device", "x"}, {"addr", addr_b()}, {"port", 1}});
    // The command itself succeeds and hands out an id even though nothing listens; the failure is
    // told only by the event.
    ASSERT_TRUE(refused.starts_with("json:")) << refused;
    auto id = std::stoull(refused.substr(5));
    auto got = A().poll_until("w", [&](const auto& g) { return count_kind(g, "close", id) > 0; });
    auto more = A().poll_until("w", [](const auto&) { return false; }, 200ms);
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_EQ(count_kind(got, "close", id), 1u);
    EXPECT_EQ(count_kind(got, "open", id), 0u);

    // An address that never answers: the attempt ends after the real five seconds.
    const auto asked = Clock::now();
    // The fixed neighbour entry for .99 is needed here. Without it, address resolution would fail
    // and the attempt could end as unreachable before the time limit under test.
    auto silent = A().call("w", "nearby_connect", {{"device", "x"}, {"addr", net_->prefix + "99"}, {"port", 4000}});
    ASSERT_TRUE(silent.starts_with("json:")) << silent;
    auto sid = std::stoull(silent.substr(5));
    auto ended = A().poll_until("w", [&](const auto& g) { return count_kind(g, "close", sid) > 0; }, 10s);
    const auto took = Clock::now() - asked;
    EXPECT_EQ(count_kind(ended, "close", sid), 1u);
    EXPECT_EQ(count_kind(ended, "open", sid), 0u);
    // The lower bound leaves 100 ms of slack below five seconds, and the upper one leaves room for
    // the polling. The ten seconds given to the wait lie above both, so a slow end fails here with
    // its time.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 7s);
}

TEST_F(NearbyNet, StartBelongsToTheOwnersWindowWhileItIsOpen) {
    auto& a = A();
    a.call("w", "nearby_stop");
    // Who may replace a run depends on whether the owner's window is in this list, so both windows
    // are declared open before the first start.
    a.request({{"op", "windows"}, {"open", {"w1", "w2"}}});
    auto p1 = a.call("w1", "nearby_start", {{"device", "owner-one !"}});
    ASSERT_TRUE(p1.starts_with("json:")) << p1;
    // The first start used "owner-one !", yet this one counts as the same id: the space and the
    // mark do not tell two ids apart. A really different id from the owner replaces the run, as
    // the end of the test shows.
    EXPECT_EQ(a.call("w1", "nearby_start", {{"device", "owner-one"}}), "error:running");
    EXPECT_EQ(a.call("w2", "nearby_start", {{"device", "owner-two"}}), "error:busy:w1");
    // Another window's poll, stop and close get the same answers as if nothing ran, and must not
    // reach w1's run. The repeated start after them proves that it is still there.
    EXPECT_EQ(a.call("w2", "nearby_poll"), "json:[]");
    EXPECT_EQ(a.call("w2", "nearby_stop"), "json:null");
    EXPECT_EQ(a.call("w2", "nearby_close", {{"conn", 1}}), "json:null");
    EXPECT_EQ(a.call("w1", "nearby_start", {{"device", "owner-one"}}), "error:running") << "run unchanged";

    // The owner's window closed: another window's start replaces the run.
    a.request({{"op", "windows"}, {"open", {"w2"}}});
    auto p2 = a.call("w2", "nearby_start", {{"device", "owner-two"}});
    ASSERT_TRUE(p2.starts_with("json:")) << p2;
    // The old owner lost its run to w2, so its calls are answered as for a window without one and
    // cannot act on the new run.
    EXPECT_EQ(a.call("w1", "nearby_send", {{"conn", 1}, {"data", "x"}}), "error:not running");
    EXPECT_EQ(a.call("w1", "nearby_connect", {{"device", "d"}, {"addr", addr_b()}, {"port", 1}}), "error:not running");
    // A window opened again under the old label does not own the new run.
    a.request({{"op", "windows"}, {"open", {"w1", "w2"}}});
    EXPECT_EQ(a.call("w1", "nearby_start", {{"device", "owner-one"}}), "error:busy:w2");
    // The owner with another id: a new run in place of its own.
    auto p3 = a.call("w2", "nearby_start", {{"device", "owner-three"}});
    ASSERT_TRUE(p3.starts_with("json:")) << p3;
    EXPECT_EQ(a.call("w2", "nearby_stop"), "json:null");
    EXPECT_EQ(a.call("w2", "nearby_poll"), "json:[]");
    EXPECT_EQ(a.call("w2", "nearby_send", {{"conn", 1}, {"data", "x"}}), "error:not running");
    // The node lives on after this test, so the list is emptied again for those that follow.
    a.request({{"op", "windows"}, {"open", fw::Json::array()}});
}
