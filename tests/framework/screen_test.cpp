/*
 * Pins the arithmetic between logical and physical pixels for rectangles and points, without a
 * display. Values go through fw::to_physical and fw::to_logical, both of which return a result
 * that can hold an error, so each test looks at success before it reads the value. Tables cover
 * the rounding rules, a sweep covers the way there and back, and the last test covers refused
 * scales.
 */
#include "framework/screen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

namespace fw {
void PrintTo(const Rect& r, std::ostream* os) {
    *os << "{" << r.x << ", " << r.y << ", " << r.width << "x" << r.height << "}";
}
void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
}  // namespace fw

namespace {
using fw::Point;
using fw::Rect;

// Edges are converted, not sizes: the physical width is the rounded far edge minus the rounded
// near edge. Neighbouring rectangles therefore neither overlap nor leave a gap, at the price that
// two equal logical widths can differ by a pixel, as the rows with widths 2 and 1 at 1.5 show.
TEST(ScaleConversion, RectanglesKeepTheirEdgesTogether) {
    struct Case {
        Rect logical;
        double scale;
        Rect physical;
    };
    // In the last row both horizontal edges double to more than an int holds. Each is held at the
    // int maximum, so the width becomes 0, while the height still doubles to 2.
    const Case cases[] = {
        {{0, 0, 1280, 800}, 1, {0, 0, 1280, 800}},
        {{0, 0, 1280, 800}, 2, {0, 0, 2560, 1600}},
        {{0, 0, 380, 520}, 1.25, {0, 0, 475, 650}},
        {{12, 12, 380, 520}, 1.25, {15, 15, 475, 650}},
        // 3 * 1.5 = 4.5 rounds away from zero; the width follows from the far edge, 7.5 -> 8.
        {{3, 3, 2, 2}, 1.5, {5, 5, 3, 3}},
        // The neighbour on the right starts where the first one ends: {0..1} and {1..2}.
        {{0, 0, 1, 1}, 1.5, {0, 0, 2, 2}},
        {{1, 0, 1, 1}, 1.5, {2, 0, 1, 2}},
        // A monitor left of the primary one: halves go away from zero on that side too.
        {{-1280, -3, 1280, 3}, 1.5, {-1920, -5, 1920, 5}},
        {{-1, 0, 1, 1}, 1.75, {-2, 0, 2, 2}},
        {{0, 0, 0, 0}, 1.75, {0, 0, 0, 0}},
        {{std::numeric_limits<int>::max() - 10, 0, 10, 1}, 2,
         {std::numeric_limits<int>::max(), 0, 0, 2}},
    };
    for (const auto& c : cases) {
        auto got = fw::to_physical(c.logical, c.scale);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.physical) << "scale " << c.scale;
    }
    // And back: physical edges divided, rounded to the nearest logical pixel.
    const Case back[] = {
        {{0, 0, 1280, 800}, 2, {0, 0, 2560, 1600}},
        {{0, 0, 380, 520}, 1.25, {0, 0, 475, 650}},
        {{1, 1, 2, 2}, 1.5, {1, 1, 3, 3}},       // 1/1.5 = 0.67 -> 1, 4/1.5 = 2.67 -> 3
        {{2, 0, 1, 1}, 2, {3, 0, 2, 1}},         // 1.5 -> 2 for x, 2.5 -> 3 for the far edge
        {{-2, 0, 1, 1}, 2, {-3, 0, 1, 1}},       // -1.5 -> -2, -1 -> -1
    };
    for (const auto& c : back) {
        auto got = fw::to_logical(c.physical, c.scale);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.logical) << "scale " << c.scale;
    }
}

TEST(ScaleConversion, PointsRoundToNearestAndSurviveARoundTrip) {
    struct Case {
        Point logical;
        double scale;
        Point physical;
    };
    const Case cases[] = {
        {{100, 200}, 1, {100, 200}}, {{100, 200}, 2, {200, 400}}, {{1, 3}, 1.5, {2, 5}},
        {{-1, -3}, 1.5, {-2, -5}},   {{7, 9}, 1.25, {9, 11}},    {{10, 10}, 1.75, {18, 18}},
    };
    for (const auto& c : cases) {
        auto got = fw::to_physical(c.logical, c.scale);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.physical) << "scale " << c.scale;
    }
    // No scale here is below 1, which the round trip depends on: rounding moves a physical value
    // by at most half a pixel, and dividing by the scale does not enlarge that. For example 3 at
    // 1.5 gives 4.5, then 5, and 5 / 1.5 = 3.33 goes back to 3.
    for (double scale : {1.0, 1.25, 1.5, 1.75, 2.0, 2.25, 3.0}) {
        for (int v = -50; v <= 50; ++v) {
            auto phys = fw::to_physical(Point{v, 3 * v}, scale);
            ASSERT_TRUE(phys);
            auto again = fw::to_logical(*phys, scale);
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, (Point{v, 3 * v})) << "scale " << scale;
            // The size survives because both edges do: at 1.25 with v = 1 the edges 1 and 18
            // become 1 and 23, and return as 1 and 18.
            auto rect = fw::to_physical(Rect{v, v, 17, 9}, scale);
            EXPECT_EQ(*fw::to_logical(*rect, scale), (Rect{v, v, 17, 9})) << "scale " << scale;
        }
    }
}

TEST(ScaleConversion, RefusesScalesThatAreNoPositiveNumber) {
    // NaN and infinity have to be listed because a plain "not above 0" test lets infinity through,
    // and comparisons with NaN are false.
    for (double scale : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(fw::to_physical(Point{1, 1}, scale)) << scale;
        EXPECT_FALSE(fw::to_logical(Point{1, 1}, scale)) << scale;
        EXPECT_FALSE(fw::to_physical(Rect{1, 1, 1, 1}, scale)) << scale;
        auto r = fw::to_logical(Rect{1, 1, 1, 1}, scale);
        ASSERT_FALSE(r) << scale;
        EXPECT_EQ(r.error(), "the scale factor must be a number above 0");
    }
}

}  // namespace
