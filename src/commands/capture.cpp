/*
 * Fills the capture slots of Bodies with lambdas that look up the application's capture services
 * on each call and pass the managed shot and pins on to the capture module. Without services,
 * starting and closing answer null and do nothing, while grabbing and pinning answer "not
 * available". Listing windows and fetching a pin need only the managed state.
 */
#include "commands/capture.h"

#include "capture/commands.h"
#include "capture/pins.h"
#include "capture/window.h"
#include "commands/reply.h"
#include "framework/app.h"

namespace wl::commands {

namespace {

// Null when the handle carries no application, so callers test the result first.
capture::ServicesRef services_of(const AppHandle& app) { return app.app ? capture::services(*app.app) : nullptr; }

}  // namespace

void wire_capture(Bodies& bodies) {
    bodies.capture_start = [](AppHandle app) {
        if (auto s = services_of(app)) capture::capture_start(s);
        return null_reply();
    };
    bodies.capture_screen = [](AppHandle app, CallingWindow window, StateRef<states::Shot> shot) {
        auto s = services_of(app);
        if (!s) return not_available();
        return to_reply(capture::capture_screen(s, *shot, window.label));
    };
    bodies.capture_windows = [](StateRef<states::Shot> shot) { return fw::Reply::of_json(capture::capture_windows(*shot)); };
    bodies.capture_close = [](AppHandle app, StateRef<states::Shot> shot) {
        if (auto s = services_of(app)) capture::capture_close(s, *shot);
        return null_reply();
    };
    bodies.capture_pin = [](AppHandle app, StateRef<states::Shot> shot, StateRef<states::Pins> pins, Request request) {
        auto s = services_of(app);
        if (!s) return not_available();
        // Shared empty headers for calls that bring none; the conditional below then picks between
        // two existing objects without a copy.
        static const fw::Headers none;
        if (!request.body) return fw::Reply::of_error("no picture");
        return to_reply(capture::capture_pin(s, *shot, *pins, *request.body, request.headers ? *request.headers : none));
    };
    bodies.capture_pin_get = [](std::uint32_t id, StateRef<states::Pins> pins) {
        return to_reply(capture::capture_pin_get(*pins, id));
    };
}

}  // namespace wl::commands
