#pragma once
// A platform page that calls page commands in the real client program for a test: the page
// asks the fake platform for the next command, calls window.weftlane.invoke with it and sends
// the answer back. A real program's pages take no script from outside, so this is how a test
// calls the commands that platform pages may call, as a platform page calls them.
//
//   fakes::FakePlatform server;
//   fakes::PageDriver page(server);          // serves /dashboard
//   ... start the client with its main window on the platform ...
//   ASSERT_TRUE(page.wait_ready(30s));
//   auto reply = page.call("lf_status", {{"ids", {"f1"}}});
#include "fakes/fake_platform.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace fakes {

// What invoke's Promise ended with: a JSON value, raw bytes (an ArrayBuffer), or a rejection.
struct PageReply {
    nlohmann::json value;
    std::optional<std::string> bytes;
    std::optional<std::string> error;
};

class PageDriver {
public:
    // Serves the driving page at `path` of the platform and the two addresses it talks to.
    explicit PageDriver(FakePlatform& platform, std::string path = "/dashboard");
    ~PageDriver();
    PageDriver(const PageDriver&) = delete;
    PageDriver& operator=(const PageDriver&) = delete;

    // Until a driving page has asked for a command (it is loaded and its script runs).
    bool wait_ready(std::chrono::milliseconds limit) const;
    // Calls the command in the page; nothing when no answer came within `limit`.
    std::optional<PageReply> call(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                                  std::chrono::milliseconds limit = std::chrono::seconds(60));

    static std::string page_html();

private:
    struct Shared;
    // The server's threads hold it too, so a request that arrives while this goes is harmless.
    std::shared_ptr<Shared> shared_;
};

}  // namespace fakes
