#pragma once
// The real client program (WL_DESKTOP_BIN) run from a test the way a user runs it, on a display
// of the test's own, with what a user does at the desktop: pointer clicks, held keys, typing.
//
//   fakes::PrivateDisplay x;
//   fakes::ClientProcess client(x.name(), {{"WEFTLANE_URL", server.url()}}, {"--open", "main"});
//   ASSERT_TRUE(client.wait_window(30s));
//   fakes::desktop_input(x.name(), {"mousemove", "200", "150", "click", "1"});
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

// This process's environment with `set` put in (replacing variables of the same name).
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set);

// A program started with an argument vector; its output goes to a file, so that a chatty
// program never blocks on a full pipe. Ended (SIGTERM, then SIGKILL) when it goes.
class Process {
public:
    Process(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::filesystem::path& output);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Whether it is still running (reaps it when it has ended).
    bool running();
    // Ends it and waits for it; the exit status as waitpid gives it (-1 when not started).
    int stop();
    const std::filesystem::path& output() const { return output_; }
    // What it has written so far.
    std::string output_text() const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::filesystem::path output_;
};

// The client program on `display`, with the test's environment plus `env`.
class ClientProcess : public Process {
public:
    ClientProcess(const std::string& display, const std::vector<std::pair<std::string, std::string>>& env,
                  const std::vector<std::string>& args);
    // Until the program shows at least `count` top-level windows.
    bool wait_windows(int count, std::chrono::milliseconds limit);

private:
    std::string display_;
};

// Runs xdotool on `display` with these arguments and waits for it; true when it ended with 0.
bool desktop_input(const std::string& display, const std::vector<std::string>& args);

struct Point {
    int x = 0, y = 0;
};
// The screen position of the top-left corner of the first shown window of `pid`.
std::optional<Point> window_origin(const std::string& display, pid_t pid);

struct WindowPlace {
    int x = 0, y = 0, width = 0, height = 0;
};
// Screen position and size of the shown window of `pid` titled exactly `title`.
std::optional<WindowPlace> window_place(const std::string& display, pid_t pid, const std::string& title);
// The width of the first picture in that window's icon (_NET_WM_ICON), or nothing.
std::optional<int> window_icon_width(const std::string& display, pid_t pid, const std::string& title);

// Polls pred every 20 ms until it holds; false after `limit`, so a broken test fails instead
// of hanging.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30));

// How many pixels of the whole screen have exactly this colour (0xRRGGBB).
long count_screen_pixels(const std::string& display, std::uint32_t rgb);

// Writes a PNG of the whole screen when WL_SCREENSHOT_DIR is set (for a person to look at).
void keep_screenshot(const std::string& display, const std::string& name);

}  // namespace fakes
