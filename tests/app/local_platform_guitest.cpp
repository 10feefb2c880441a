// The local platform for trying the client, with the real client pointed at it the way
// scripts/run does: the main window shows its dashboard, and a command typed into the page's
// form is answered there; the dashboard's connect button starts the folder sync, whose files
// a restart of the platform keeps on both sides; the capture key shows the capture page, a
// drag pins a region; the title strip's close button closes the window.
#include <gtest/gtest.h>

// Before Xlib (through the display helpers), whose macros break the HTTP library's names.
#include <httplib.h>

#include "fakes/real_client.h"
#include "fakes/xvfb.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Until the program's output holds `text`; the output, for the failure message, otherwise.
bool said(fakes::Process& p, const std::string& text, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (p.output_text().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The local platform as scripts/run starts it: its address is the first line it prints.
struct LocalPlatform {
    explicit LocalPlatform(const std::vector<std::string>& args, const std::string& log)
        : process(std::string(std::getenv("WL_FAKES_BIN")) + "/wl-local-platform", args, fakes::environment_with({}),
                  std::string(std::getenv("WL_TEST_ROOT")) + "/" + log) {}
    std::string url() {
        if (!said(process, "\n", 10s)) return {};
        const std::string out = process.output_text();
        return out.substr(0, out.find('\n'));
    }
    fakes::Process process;
};

std::set<std::string> platform_file_names(const std::string& url) {
    httplib::Client http(url);
    auto res = http.Get("/api/sync/state", {{"Authorization", "Bearer wlk_local_platform_1"}});
    std::set<std::string> names;
    if (!res || res->status != 200) return names;
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    if (!j.is_object()) return names;
    for (const auto& w : j["workspaces"])
        for (const auto& f : w["files"]) names.insert(f["name"].get<std::string>());
    return names;
}

std::optional<std::filesystem::path> find_file(const std::filesystem::path& root, const std::string& name) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename() == name) return it->path();
    return std::nullopt;
}

std::string content_of(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LocalPlatform, TheClientShowsItsDashboardAndItsFormCallsCommands) {
    fakes::PrivateDisplay x(1280, 900);
    ASSERT_TRUE(x.started()) << x.error();
    const std::string program = std::string(std::getenv("WL_FAKES_BIN")) + "/wl-local-platform";
    fakes::Process platform(program, {}, fakes::environment_with({}),
                            std::string(std::getenv("WL_TEST_ROOT")) + "/local-platform.log");
    ASSERT_TRUE(platform.started());
    ASSERT_TRUE(said(platform, "\n", 10s)) << platform.output_text();
    const std::string out = platform.output_text();
    const std::string url = out.substr(0, out.find('\n'));
    ASSERT_TRUE(url.starts_with("http://localhost:")) << out;

    fakes::ClientProcess client(x.name(), {{"WEFTLANE_URL", url}}, {"--open", "main"});
    ASSERT_TRUE(client.wait_windows(1, 30s)) << client.output_text();
    ASSERT_TRUE(said(platform, "shown: /dashboard in window main")) << platform.output_text();

    // A click on the page's empty lower half gives it the keys; Tab then goes to its first
    // field, the command's name.
    auto origin = fakes::window_origin(x.name(), client.pid());
    ASSERT_TRUE(origin);
    const std::string px = std::to_string(origin->x + 640), py = std::to_string(origin->y + 700);
    auto keys = [&](std::vector<std::string> args) {
        ASSERT_TRUE(fakes::desktop_input(x.name(), {"mousemove", px, py}));
        ASSERT_TRUE(fakes::desktop_input(x.name(), args));
    };
    ASSERT_NO_FATAL_FAILURE(keys({"click", "1"}));
    ASSERT_NO_FATAL_FAILURE(keys({"key", "Tab"}));
    // A refused command answers with its error text (the arguments field keeps its "{}").
    ASSERT_NO_FATAL_FAILURE(keys({"type", "--delay", "20", "launcher_open"}));
    ASSERT_NO_FATAL_FAILURE(keys({"key", "Return"}));
    EXPECT_TRUE(said(platform, "call launcher_open {}: error: Command launcher_open not allowed by ACL"))
        << platform.output_text();

    ASSERT_NO_FATAL_FAILURE(keys({"key", "ctrl+a"}));
    ASSERT_NO_FATAL_FAILURE(keys({"type", "--delay", "20", "open_part"}));
    // The field's "{}" is replaced whether or not focusing it selected it.
    ASSERT_NO_FATAL_FAILURE(keys({"key", "Tab"}));
    ASSERT_NO_FATAL_FAILURE(keys({"key", "ctrl+a"}));
    ASSERT_NO_FATAL_FAILURE(keys({"type", "--delay", "20", R"({"path":"/dashboard/day"})"}));
    ASSERT_NO_FATAL_FAILURE(keys({"key", "Return"}));
    EXPECT_TRUE(said(platform, R"(call open_part {"path":"/dashboard/day"}: reply: null)")) << platform.output_text();
    EXPECT_TRUE(said(platform, "shown: /dashboard/day in window day")) << platform.output_text();
    EXPECT_TRUE(client.wait_windows(2, 30s));

    client.stop();
    platform.stop();
}

TEST(LocalPlatform, ConnectSyncsKeepsTheFilesOverARestartCapturesAPinAndTheStripCloses) {
    fakes::PrivateDisplay x(1280, 900);
    ASSERT_TRUE(x.started()) << x.error();
    auto platform = std::make_unique<LocalPlatform>(std::vector<std::string>{}, "local-platform-1.log");
    ASSERT_TRUE(platform->process.started());
    const std::string url = platform->url();
    ASSERT_TRUE(url.starts_with("http://localhost:")) << platform->process.output_text();
    const std::string port = url.substr(std::string("http://localhost:").size());

    fakes::ClientProcess client(
        x.name(), {{"WEFTLANE_URL", url}, {"WEFTLANE_UPDATE_ENDPOINT", url + "/updates/{{target}}/update.json"}},
        {"--open", "main"});
    ASSERT_TRUE(client.wait_windows(1, 30s)) << client.output_text();
    ASSERT_TRUE(said(platform->process, "shown: /dashboard in window main")) << platform->process.output_text();

    // From a click on the page's empty lower half, Tab goes through the form (command,
    // arguments, Call) to the connect button.
    auto origin = fakes::window_origin(x.name(), client.pid());
    ASSERT_TRUE(origin);
    ASSERT_TRUE(fakes::desktop_input(
        x.name(), {"mousemove", std::to_string(origin->x + 640), std::to_string(origin->y + 780), "click", "1"}));
    ASSERT_TRUE(fakes::desktop_input(x.name(), {"key", "--delay", "50", "Tab", "Tab", "Tab", "Tab", "space"}));
    ASSERT_TRUE(said(platform->process, R"(call sync_set_key {"userId":"u1"}: reply: null)"))
        << platform->process.output_text();

    const std::filesystem::path root = std::filesystem::path(std::getenv("HOME")) / "Weftlane";
    std::optional<std::filesystem::path> welcome, plans;
    ASSERT_TRUE(fakes::eventually([&] {
        welcome = find_file(root, "welcome.md");
        plans = find_file(root, "plans.txt");
        return welcome && plans && content_of(*welcome).starts_with("# Welcome");
    }, 60s)) << client.output_text();
    // The dashboard, painted by now: its strip, the key and the connect button's answer.
    fakes::keep_screenshot(x.name(), "local-platform-dashboard");

    // A restart on the same port: what the client sent and the samples are still there, and
    // the client's next pass (which sends a new file) deletes nothing.
    {
        std::ofstream(welcome->parent_path() / "mine.txt") << "made on this computer\n";
    }
    ASSERT_TRUE(fakes::eventually([&] { return platform_file_names(url).contains("mine.txt"); }, 60s))
        << client.output_text();
    platform.reset();
    platform = std::make_unique<LocalPlatform>(std::vector<std::string>{"--port", port}, "local-platform-2.log");
    ASSERT_EQ(platform->url(), url) << platform->process.output_text();
    EXPECT_EQ(platform_file_names(url), (std::set<std::string>{"welcome.md", "plans.txt", "mine.txt"}));
    {
        std::ofstream(welcome->parent_path() / "after.txt") << "made after the restart\n";
    }
    ASSERT_TRUE(fakes::eventually([&] { return platform_file_names(url).contains("after.txt"); }, 60s))
        << client.output_text();
    EXPECT_TRUE(std::filesystem::exists(*welcome));
    EXPECT_TRUE(std::filesystem::exists(*plans));
    EXPECT_TRUE(std::filesystem::exists(welcome->parent_path() / "mine.txt"));
    EXPECT_EQ(platform_file_names(url), (std::set<std::string>{"welcome.md", "plans.txt", "mine.txt", "after.txt"}));

    // The capture key shows the shot on the capture page; a drag over it pins that region.
    ASSERT_TRUE(fakes::desktop_input(x.name(), {"key", "--delay", "20", "ctrl+shift+q"}));
    ASSERT_TRUE(said(platform->process, "shot 1280x900 shown")) << platform->process.output_text()
                                                                 << client.output_text();
    fakes::keep_screenshot(x.name(), "local-platform-capture");
    ASSERT_TRUE(fakes::desktop_input(x.name(), {"mousemove", "300", "200", "mousedown", "1"}));
    ASSERT_TRUE(fakes::desktop_input(x.name(), {"mousemove", "450", "300"}));
    ASSERT_TRUE(fakes::desktop_input(x.name(), {"mousemove", "600", "400", "mouseup", "1"}));
    ASSERT_TRUE(said(platform->process, "pinned 300x200 at 300,200")) << platform->process.output_text();
    ASSERT_TRUE(said(platform->process, "pin 300x200 shown")) << platform->process.output_text();
    std::optional<fakes::WindowPlace> pin;
    EXPECT_TRUE(fakes::eventually([&] {
        pin = fakes::window_place(x.name(), client.pid(), "Pinned capture \u00b7 Weftlane");
        return pin && pin->width == 300 && pin->height == 200;
    })) << (pin ? std::to_string(pin->width) + "x" + std::to_string(pin->height) : "no pin window");
    // The pin shows the very pixels it covers: moved aside (as a person would drag it) for the
    // picture to tell it apart.
    fakes::desktop_input(x.name(), {"search", "--name", "^Pinned capture", "windowmove", "700", "450"});
    fakes::keep_screenshot(x.name(), "local-platform-pin");

    // The close button is the strip's last, at the main window's top right corner.
    auto main = fakes::window_place(x.name(), client.pid(), "Weftlane");
    ASSERT_TRUE(main);
    ASSERT_TRUE(fakes::desktop_input(x.name(), {"mousemove", std::to_string(main->x + main->width - 20),
                                                std::to_string(main->y + 14), "click", "1"}));
    EXPECT_TRUE(fakes::eventually([&] { return !fakes::window_place(x.name(), client.pid(), "Weftlane"); }))
        << client.output_text();

    client.stop();
}

}  // namespace
