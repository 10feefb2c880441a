#pragma once
// Pinned cut-outs: the capture page sends a cut-out picture with its place in the captured
// image, the client keeps the picture under a new pin id and opens a small always-on-top pin
// window over that place, whose page fetches the picture once.
#include "capture/services.h"
#include "framework/invoke.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace wl::capture {

// Bounds on what a page may leave waiting: one picture's bytes and the pictures not fetched.
inline constexpr std::size_t kMaxPinBytes = 64u << 20;
inline constexpr std::size_t kMaxWaitingPins = 64;
// The largest pin side without a captured monitor to measure it by.
inline constexpr double kMaxPinSide = 16'384;

// A header value as a decimal number (sign, fraction, exponent; "inf" and "nan" too), when it
// holds only printable ASCII and tabs and parses whole; else nothing.
std::optional<double> header_number(const std::optional<std::string>& value);

// Where the pin window goes, in the units the window is asked for.
struct PinPlacement {
    Units units = Units::physical;
    double x = 0, y = 0, width = 0, height = 0;
    bool center = false;  // no captured monitor: centred on its monitor instead of x, y
    bool operator==(const PinPlacement&) const = default;
};
// x, y, w, h are in pixels of the captured image. The size never exceeds the captured
// monitor (kMaxPinSide without one), and sums saturate instead of wrapping.
PinPlacement pin_placement(const std::optional<ShotRegion>& region, double x, double y, double w, double h);

// Errors: "no picture" (the body is JSON), "too big", "too many pins", "no address".
[[nodiscard]] std::expected<void, std::string> capture_pin(const ServicesRef& s, Shot& shot, Pins& pins,
                                                           const fw::RequestBody& body, const fw::Headers& headers);
// Main thread.
void open_pin_window(const ServicesRef& s, const std::string& label, const std::string& url, const PinPlacement& at);
// The picture, taken out of the map; "gone" when none waits under the id.
[[nodiscard]] std::expected<fw::Bytes, std::string> capture_pin_get(Pins& pins, std::uint32_t id);

}  // namespace wl::capture
