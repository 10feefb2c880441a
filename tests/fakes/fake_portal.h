#pragma once
// The desktop portal's screenshot service (org.freedesktop.portal.Screenshot of
// org.freedesktop.portal.Desktop) on a test's bus. Each Screenshot call is answered, as the
// portal does, through the Response signal of the request object named after the caller and
// its handle_token; the signal is sent before the call's reply, so a client that subscribes
// only after its call returns never hears it.
//
//   fakes::FakeScreenshotPortal portal(bus.address());
//   portal.answer({0, fakes::file_uri(png_path)});
#include "fakes/bus_service.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fakes {

// "file:///..." with the path's characters escaped as URIs need.
std::string file_uri(const std::filesystem::path& path);

class FakeScreenshotPortal {
public:
    struct Answer {
        std::uint32_t response = 0;  // 0 done, 1 cancelled by the user, 2 failed
        std::string uri;             // given as "uri" when not empty
    };
    struct Request {
        std::string sender, parent_window, handle_token, handle;
        bool interactive = true;  // as given; the portal's default when missing
    };

    explicit FakeScreenshotPortal(const std::string& bus_address);

    bool ok() const { return service_->ok(); }
    const std::string& error() const { return service_->error(); }

    // Answers, in order, for the calls to come; with none left a call gets response 2.
    void answer(Answer a);
    std::vector<Request> requests() const;

private:
    struct Shared {
        mutable std::mutex m;
        std::deque<Answer> answers;
        std::vector<Request> requests;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::unique_ptr<BusService> service_;
};

}  // namespace fakes
