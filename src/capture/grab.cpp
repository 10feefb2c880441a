/*
 * Pictures one monitor and works out which windows show on it. grab_screen takes the monitor under
 * the pointer, or else the first listed, and compares the image's width with the monitor's to get
 * a scale. windows_on_monitor uses that scale to turn desktop frames into image pixels. Without a
 * monitor, its image or its PNG the grab fails, while other unanswered questions fall back to
 * defaults or leave windows out.
 */
#include "capture/grab.h"

#include "capture/png.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace wl::capture {

std::int32_t to_i32(double v) {
    // NaN would pass through the clamp, and casting it to an integer is undefined, so it is
    // answered first.
    if (std::isnan(v)) return 0;
    constexpr double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(v, lo, hi));  // the cast truncates toward zero
}

std::int32_t round_to_i32(double v) { return to_i32(std::round(v)); }

fw::Json windows_json(const std::vector<ShotWindow>& windows) {
    fw::Json out = fw::Json::array();
    for (const auto& w : windows) out.push_back({{"x", w.x}, {"y", w.y}, {"w", w.w}, {"h", w.h}, {"title", w.title}});
    return out;
}

namespace {

constexpr std::int64_t kMinSide = 40;

// Edges are summed and scaled in 64 bits: desktop coordinates near the 32-bit limits must not
// wrap into a window that seems to lie on the monitor.
std::int32_t scaled_edge(std::int64_t offset, double scale) { return round_to_i32(static_cast<double>(offset) * scale); }

// The windows on the captured monitor, whose desktop corner is `monitor`, in image pixels.
std::vector<ShotWindow> windows_on_monitor(ScreenFacility& screen, ScreenFacility::Corner monitor, double scale,
                                           std::uint32_t image_width, std::uint32_t image_height) {
    auto listed = screen.windows();
    if (!listed) return {};
    std::vector<std::pair<std::int64_t, ShotWindow>> kept;
    for (int id : *listed) {
        auto minimised = screen.minimised(id);
        if (!minimised || *minimised) continue;
        auto frame = screen.frame(id);
        if (!frame) continue;
        auto title = screen.title(id);
        std::string text = title ? std::move(*title) : std::string();
        // This first test of the sides is in desktop units, before scaling and clipping; untitled
        // windows are dropped here as well.
        if (frame->width < kMinSide || frame->height < kMinSide || text.empty()) continue;
        const std::int64_t dx = std::int64_t{frame->left} - monitor.x, dy = std::int64_t{frame->top} - monitor.y;
        // Both edges are clipped, then subtracted. At scale 2, a window 300 wide starting 100 left
        // of the monitor has edges -200 and 400, so x is 0 and w is 400 if the image is that wide.
        const std::int32_t x = std::max(scaled_edge(dx, scale), 0), y = std::max(scaled_edge(dy, scale), 0);
        const std::int64_t right = std::min<std::int64_t>(scaled_edge(dx + frame->width, scale), image_width);
        const std::int64_t bottom = std::min<std::int64_t>(scaled_edge(dy + frame->height, scale), image_height);
        const std::int64_t w = right - x, h = bottom - y;
        // Tested again in image pixels: a window wholly off the monitor has a negative side here,
        // which must not reach the unsigned cast below.
        if (w < kMinSide || h < kMinSide) continue;
        auto stacking = screen.stacking(id);
        kept.emplace_back(stacking ? *stacking : 0,
                          ShotWindow{std::move(text), x, y, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)});
    }
    // Highest count first, which puts the frontmost window first. The sort is stable, so windows
    // with equal counts keep the order in which the facility listed them.
    std::ranges::stable_sort(kept, std::ranges::greater{}, &std::pair<std::int64_t, ShotWindow>::first);
    std::vector<ShotWindow> out;
    out.reserve(kept.size());
    for (auto& k : kept) out.push_back(std::move(k.second));
    return out;
}

}  // namespace

std::expected<Grab, std::string> grab_screen(ScreenFacility& screen) {
    ScreenFacility::Point at{};
    if (auto p = screen.pointer()) at = *p;
    std::optional<int> monitor = screen.monitor_at(to_i32(at.x), to_i32(at.y));
    if (!monitor) {
        auto all = screen.monitors();
        if (!all) return std::unexpected(all.error());
        if (all->empty()) return std::unexpected(std::string("no screen"));
        monitor = all->front();
    }
    ScreenFacility::Corner corner{};
    if (auto c = screen.monitor_position(*monitor)) corner = *c;
    auto image = screen.monitor_image(*monitor);
    if (!image) return std::unexpected(image.error());

    // The image's own size stands in when the monitor's is not known, which makes the scale 1.
    std::int64_t width = image->width, height = image->height;
    if (auto size = screen.monitor_size(*monitor)) width = size->width, height = size->height;
    constexpr std::int64_t max_side = std::numeric_limits<std::uint32_t>::max();
    // A side of at least 1 keeps the division below defined, and the upper limit lets both sides
    // fit the region's 32-bit fields.
    width = std::clamp<std::int64_t>(width, 1, max_side);
    height = std::clamp<std::int64_t>(height, 1, max_side);
    // An image 3840 wide of a monitor 1920 wide gives 2.0. A scale within about 0.01 of 1, such as
    // 1.005, does not mark the region as scaled.
    const double scale = static_cast<double>(image->width) / static_cast<double>(width);

    Grab grab;
    grab.windows = windows_on_monitor(screen, corner, scale, image->width, image->height);
    auto png = encode_png(*image);
    if (!png) return std::unexpected(png.error());
    grab.png = std::move(*png);
    grab.region = ShotRegion{scale, corner.x, corner.y, static_cast<std::uint32_t>(width),
                             static_cast<std::uint32_t>(height), std::abs(scale - 1.0) > 0.01};
    return grab;
}

}  // namespace wl::capture
