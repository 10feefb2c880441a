/*
 * Takes a picture from a page, keeps it under a new number and opens a small window that shows it.
 * capture_pin reads the place and size from the headers, has pin_placement convert them with the
 * region of the last grab, and posts open_pin_window to the main thread. The number ties the steps
 * together: it is the key of the stored picture, part of the window's label and the id in its
 * address. capture_pin_get then gives the picture out once.
 */
#include "capture/pins.h"

#include "capture/grab.h"
#include "capture/window.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace wl::capture {

namespace {

// A number too large or too small for a double: infinity, or zero, with its sign.
double out_of_range(std::string_view text) {
    const bool negative = text.starts_with('-');
    const auto e = text.find_first_of("eE");
    // With an exponent, its sign decides: 1e-400 becomes 0 and 1e400 infinity. Without one, a
    // number with no digit from 1 to 9 before the point counts as tiny.
    const bool tiny = e != std::string_view::npos ? text.substr(e + 1).starts_with('-')
                                                  : text.substr(0, text.find('.')).find_first_of("123456789") ==
                                                        std::string_view::npos;
    const double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    return negative ? -magnitude : magnitude;
}

}  // namespace

std::optional<double> header_number(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    for (char c : *value)
        if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
    std::string_view text = *value;
    // from_chars takes no plus sign, and a NaN payload in brackets is no decimal number.
    const bool plus = text.starts_with('+');
    // After the plus is gone, a second sign must be refused here, or from_chars would accept "+-5"
    // as -5.
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && (text.front() == '+' || text.front() == '-')) ||
        text.find('(') != std::string_view::npos)
        return std::nullopt;
    double out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
    // The whole text has to be a number: "12px" is refused, and so is a leading tab or space,
    // which from_chars does not skip.
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) return out_of_range(text);
    if (ec != std::errc()) return std::nullopt;
    return out;
}

namespace {

// A side of at least 40 pixels; a NaN is no size.
double pin_side(const std::optional<double>& v) { return v && *v >= 40.0 ? *v : 40.0; }

std::int32_t saturated_sum(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{a} + b, INT32_MIN, INT32_MAX));
}

}  // namespace

PinPlacement pin_placement(const std::optional<ShotRegion>& region, double x, double y, double w, double h) {
    PinPlacement p;
    // Positions arrive in image pixels and are divided back into the monitor's own units. With
    // scale 2 and a region at x = 100, a pin at x = 300 with w = 400 gets x = 250 and width 200.
    if (region && region->scaled) {
        p.units = Units::logical;
        p.width = std::clamp(w / region->scale, 0.0, static_cast<double>(region->width));
        p.height = std::clamp(h / region->scale, 0.0, static_cast<double>(region->height));
        p.x = x / region->scale + region->x;
        p.y = y / region->scale + region->y;
        // A header may spell out "nan", which parses as a number; the pin then goes to the
        // monitor's corner.
        if (std::isnan(p.x)) p.x = region->x;
        if (std::isnan(p.y)) p.y = region->y;
        return p;
    }
    const double max_w = region ? region->width : kMaxPinSide, max_h = region ? region->height : kMaxPinSide;
    // Cut to whole pixels, and no larger than the monitor, or than kMaxPinSide when no region is
    // known.
    p.width = std::trunc(std::clamp(w, 0.0, max_w));
    p.height = std::trunc(std::clamp(h, 0.0, max_h));
    if (!region) {
        p.center = true;
        return p;
    }
    // to_i32 turns a NaN into 0, and the sum stops at the 32-bit limits instead of wrapping round.
    p.x = saturated_sum(region->x, to_i32(x));
    p.y = saturated_sum(region->y, to_i32(y));
    return p;
}

std::expected<void, std::string> capture_pin(const ServicesRef& s, Shot& shot, Pins& pins, const fw::RequestBody& body,
                                             const fw::Headers& headers) {
    const auto* picture = std::get_if<fw::Bytes>(&body);
    if (!picture) return std::unexpected(std::string("no picture"));
    // Size is checked before the picture is copied into the map.
    if (picture->size() > kMaxPinBytes) return std::unexpected(std::string("too big"));
    const double x = header_number(headers.get("x")).value_or(0.0);
    const double y = header_number(headers.get("y")).value_or(0.0);
    const double w = pin_side(header_number(headers.get("w")));
    const double h = pin_side(header_number(headers.get("h")));

    std::optional<ShotRegion> region;
    // Two layers may be empty, the access itself and the cell; in both cases region stays empty
    // and the pin is centred.
    if (auto r = shot.region.with([](std::optional<ShotRegion>& cell) { return cell; })) region = *r;

    auto waiting = pins.pictures.with([](std::map<std::uint32_t, fw::Bytes>& m) { return m.size(); });
    if (waiting && *waiting >= kMaxWaitingPins) return std::unexpected(std::string("too many pins"));
    // fetch_add returns the old value, so the first number is one above the counter's start, and
    // simultaneous calls get different numbers.
    const std::uint32_t id = pins.counter.fetch_add(1) + 1;
    (void)pins.pictures.with([&](std::map<std::uint32_t, fw::Bytes>& m) { m[id] = *picture; });

    auto url = s->page_address("/capture-pin?id=" + std::to_string(id));
    if (!url) return std::unexpected(std::string("no address"));
    // The placement is worked out now, from the region read above, so a later grab cannot move
    // this pin.
    s->scheduler->post([s, label = "pin-" + std::to_string(id), url = std::move(*url),
                        at = pin_placement(region, x, y, w, h)] { open_pin_window(s, label, url, at); });
    return {};
}

void open_pin_window(const ServicesRef& s, const std::string& label, const std::string& url, const PinPlacement& at) {
    fw::WindowOptions o;
    o.label = label;
    o.url = url;
    o.title = "Pinned capture \u00b7 Weftlane";
    o.decorations = false;
    // Hidden until size and place are set, so the pin does not appear elsewhere first and then
    // jump.
    o.visible = false;
    o.always_on_top = true;
    o.skip_taskbar = true;
    o.background = fw::Color{255, 255, 255, 255};
    o.start_scripts = {desktop_start_script("pin", s->version)};
    auto& d = *s->desktop;
    if (!d.open(o)) return;
    // Size comes before place, since centring depends on it.
    d.set_size(label, at.units, at.width, at.height);
    if (at.center) d.center(label);
    else d.set_position(label, at.units, at.x, at.y);
    d.show(label);
    d.focus(label);
}

std::expected<fw::Bytes, std::string> capture_pin_get(Pins& pins, std::uint32_t id) {
    auto taken = pins.pictures.with([id](std::map<std::uint32_t, fw::Bytes>& m) -> std::optional<fw::Bytes> {
        // Extracting removes the picture, which frees a place under kMaxWaitingPins; asking again
        // for the same id gives "gone".
        auto node = m.extract(id);
        if (!node) return std::nullopt;
        return std::move(node.mapped());
    });
    if (!taken || !*taken) return std::unexpected(std::string("gone"));
    return std::move(**taken);
}

}  // namespace wl::capture
