#pragma once
// One running instance per user and application id. The first process to start becomes the
// primary and listens on a Unix socket; a later process hands its working directory and its
// argument list over to the primary and then has nothing more to do.
//
// The socket lives in $XDG_RUNTIME_DIR, or, where that is unset, in a folder of our own per
// uid under $TMPDIR (else /tmp) that must be a real directory owned by us with mode 0700. An
// flock on a lock file beside the socket decides who is primary, so a socket left behind by
// a killed primary is recognised as stale (its lock is free) and replaced.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fw {

// What a process was started with. Carried byte for byte: arguments may hold spaces, "|",
// line breaks, non-UTF-8 bytes, anything but what the transport cannot carry (nothing).
struct LaunchRequest {
    std::string cwd;
    std::vector<std::string> args;  // the program path first, as the process got them
    bool operator==(const LaunchRequest&) const = default;
};

// The calling process's own launch: its working directory and argv.
LaunchRequest this_launch(int argc, char** argv);

class SingleInstance {
public:
    using OnLaunch = std::function<void(LaunchRequest)>;
    // How long a later process tries to reach the primary and waits for its acknowledgement.
    static constexpr std::chrono::milliseconds default_timeout{10'000};

    // Becomes the primary (primary() is true; every later launch is passed to on_launch on
    // the main thread, in arrival order) or, when another process is the primary, tries to
    // hand `self` over to it and returns an instance whose primary() is false: the caller
    // should end either way. handed_over() says whether the primary acknowledged the launch;
    // when it did not (it did not answer within `timeout`, or could not be reached),
    // hand_over_error() says why. An error says why this process could not even look for a
    // primary (unsafe or unusable folder, an id that cannot name a file).
    [[nodiscard]] static std::expected<std::unique_ptr<SingleInstance>, std::string> start(
        std::string id, LaunchRequest self, OnLaunch on_launch,
        std::chrono::milliseconds timeout = default_timeout);

    // A primary stops listening and removes its socket; the lock goes with it.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    bool primary() const;
    // A later process: whether the primary acknowledged the launch, and if not, why.
    bool handed_over() const;
    const std::string& hand_over_error() const;
    const std::filesystem::path& socket_path() const;

private:
    struct Impl;
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The folder that holds the lock and the socket, created and checked as described above.
[[nodiscard]] std::expected<std::filesystem::path, std::string> single_instance_folder();

}  // namespace fw
