/*
 * Answers the grab's questions from one finished picture and the toolkit's monitor layout. The
 * constructor makes sure that at least one monitor is left, and monitor numbers are indices into
 * that list. part_of decides whether the picture covers the whole desktop, and monitor_image then
 * cuts out the monitor's part or hands over the picture as it is. Questions about windows fail, so
 * a grab through this facility has an empty window list.
 */
#include "capture/picture_screen.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace wl::capture {

namespace {

class PictureScreen final : public ScreenFacility {
public:
    PictureScreen(DesktopLayout layout, Image picture) : layout_(std::move(layout)), picture_(std::move(picture)) {
        // Monitors without an area go first, because part_of divides by the size of the box around
        // those that remain. Indices count the remaining ones, so the list must not change
        // afterwards.
        std::erase_if(layout_.monitors, [](const Frame& m) { return m.width <= 0 || m.height <= 0; });
        if (layout_.monitors.empty())
            layout_.monitors.push_back(
                {0, 0, static_cast<std::int32_t>(picture_.width), static_cast<std::int32_t>(picture_.height)});
    }

    std::expected<Point, std::string> pointer() override {
        // grab_screen carries on after this error with the point (0, 0).
        if (!layout_.pointer) return std::unexpected(std::string("the pointer's place is not known"));
        return *layout_.pointer;
    }
    std::optional<int> monitor_at(std::int32_t x, std::int32_t y) override {
        for (std::size_t i = 0; i < layout_.monitors.size(); ++i) {
            const Frame& m = layout_.monitors[i];
            // The right and bottom edges belong to the neighbour: with two monitors 1920 wide side
            // by side, x = 1920 lies on the second. The sums are 64-bit so that an edge near the
            // 32-bit limit cannot overflow.
            if (x >= m.left && y >= m.top && std::int64_t{x} < std::int64_t{m.left} + m.width &&
                std::int64_t{y} < std::int64_t{m.top} + m.height)
                return static_cast<int>(i);
        }
        // A point in a gap between monitors ends here, and grab_screen then takes the first
        // monitor.
        return std::nullopt;
    }
    std::expected<std::vector<int>, std::string> monitors() override {
        std::vector<int> out;
        for (std::size_t i = 0; i < layout_.monitors.size(); ++i) out.push_back(static_cast<int>(i));
        return out;
    }
    std::expected<Corner, std::string> monitor_position(int m) override {
        // Throws for an index outside the list, so pass on just what monitor_at or monitors gave.
        return Corner{layout_.monitors.at(m).left, layout_.monitors.at(m).top};
    }
    std::expected<Extent, std::string> monitor_size(int m) override {
        return Extent{layout_.monitors.at(m).width, layout_.monitors.at(m).height};
    }
    std::expected<Image, std::string> monitor_image(int m) override {
        auto part = part_of(layout_.monitors.at(m));
        if (!part) return picture_;
        // A monitor may shrink to nothing when its edges are scaled down and rounded to the same
        // pixel.
        if (part->width <= 0 || part->height <= 0)
            return std::unexpected(std::string("the monitor lies outside the screenshot"));
        Image out{static_cast<std::uint32_t>(part->width), static_cast<std::uint32_t>(part->height), {}};
        out.rgba.resize(std::size_t{out.width} * out.height * 4);
        // The picture's rows are longer than the part's when monitors lie side by side, so each
        // row is copied on its own, starting at the part's left edge.
        const std::size_t row = std::size_t{out.width} * 4, stride = std::size_t{picture_.width} * 4;
        for (std::uint32_t y = 0; y < out.height; ++y)
            std::memcpy(out.rgba.data() + row * y,
                        picture_.rgba.data() + stride * (static_cast<std::size_t>(part->top) + y) +
                            static_cast<std::size_t>(part->left) * 4,
                        row);
        return out;
    }
    std::expected<std::vector<int>, std::string> windows() override {
        return std::unexpected(std::string("this session does not tell one program of the others' windows"));
    }
    // These four take window numbers, which windows() never gives out here.
    std::expected<bool, std::string> minimised(int) override { return std::unexpected(std::string("no windows")); }
    std::expected<Frame, std::string> frame(int) override { return std::unexpected(std::string("no windows")); }
    std::expected<std::string, std::string> title(int) override { return std::unexpected(std::string("no windows")); }
    std::expected<std::int64_t, std::string> stacking(int) override {
        return std::unexpected(std::string("no windows"));
    }

private:
    // The monitor's rectangle in the picture, clipped to it, when the picture shows the whole
    // desktop; nothing when it does not (it is then the chosen monitor's image as it stands).
    std::optional<Frame> part_of(const Frame& monitor) const {
        // The limits start inverted, so the first monitor replaces all four.
        std::int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
        for (const Frame& m : layout_.monitors) {
            left = std::min<std::int64_t>(left, m.left);
            top = std::min<std::int64_t>(top, m.top);
            right = std::max<std::int64_t>(right, std::int64_t{m.left} + m.width);
            bottom = std::max<std::int64_t>(bottom, std::int64_t{m.top} + m.height);
        }
        // Two 1920x1080 monitors side by side make a box of 3840x1080. A picture of that size
        // gives 1 and 1 and is cut up; one of 1920x1080 gives 0.5 and 1 and is taken whole.
        const double fx = static_cast<double>(picture_.width) / static_cast<double>(right - left);
        const double fy = static_cast<double>(picture_.height) / static_cast<double>(bottom - top);
        // A pixel's rounding on either side may tilt the proportion a little.
        if (std::abs(fx - fy) > 0.01 * std::max(fx, fy)) return std::nullopt;
        // Rounds edges, not widths, so that monitors sharing an edge on the desktop share it in
        // the picture too, without a gap or an overlap. The clamp keeps the copy in monitor_image
        // inside the picture.
        auto edge = [](std::int64_t offset, double f, std::uint32_t limit) {
            return static_cast<std::int32_t>(
                std::clamp<double>(std::round(static_cast<double>(offset) * f), 0.0, static_cast<double>(limit)));
        };
        // Offsets are taken from the box's corner, since a monitor left of or above the main one
        // has negative coordinates while the picture starts at 0.
        const std::int32_t x0 = edge(monitor.left - left, fx, picture_.width);
        const std::int32_t x1 = edge(std::int64_t{monitor.left} + monitor.width - left, fx, picture_.width);
        const std::int32_t y0 = edge(monitor.top - top, fy, picture_.height);
        const std::int32_t y1 = edge(std::int64_t{monitor.top} + monitor.height - top, fy, picture_.height);
        return Frame{x0, y0, x1 - x0, y1 - y0};
    }

    DesktopLayout layout_;
    Image picture_;
};

}  // namespace

std::unique_ptr<ScreenFacility> picture_screen(DesktopLayout layout, Image picture) {
    return std::make_unique<PictureScreen>(std::move(layout), std::move(picture));
}

}  // namespace wl::capture
