// The grab where the desktop portal takes the picture: which sessions use it, how its file is
// read (a local regular PNG of bounded size, left where the desktop put it), and how a picture
// of the whole desktop becomes the image of the monitor under the pointer, with no windows.
#include <gtest/gtest.h>

#include "capture/picture_screen.h"
#include "capture/png.h"
#include "capture/portal.h"
#include "fakes/fake_portal.h"
#include "fakes/private_bus.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace wl::capture;

namespace {

TEST(PortalSession, OnlyAnX11SessionWithoutWaylandIsGrabbedFromTheXRoot) {
    struct Case {
        // Both are as getenv gives them: null stands for a variable that is not set.
        const char* display;
        const char* wayland;
        bool x11;
    };
    const Case cases[] = {
        {":0", nullptr, true},        {":0", "", true},         {":0", "wayland-0", false},
        {nullptr, "wayland-0", false}, {nullptr, nullptr, false}, {"", nullptr, false},
    };
    // A null pointer must not be streamed as text, so the message puts a word in its place.
    for (const auto& c : cases)
        EXPECT_EQ(x11_root_shows_every_window(c.display, c.wayland), c.x11)
            << (c.display ? c.display : "(unset)") << " / " << (c.wayland ? c.wayland : "(unset)");
}

// The exchange with the portal on a bus of the test's own; the fake answers before the call's
// reply, as a portal may.
TEST(PortalExchange, TheRequestsAnswerIsHeardAndEachRefusalHasItsText) {
    fakes::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << bus.error();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    // This call has to come before the fake portal is made: the bus is running, but nobody on it
    // answers for the portal. The text after the prefix is the cause and is not pinned down.
    auto none = portal_screenshot(std::chrono::seconds(30));
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("the desktop portal cannot take a screenshot: ")) << none.error();

    fakes::FakeScreenshotPortal portal(bus.address());
    ASSERT_TRUE(portal.ok()) << portal.error();
    struct Case {
        fakes::FakeScreenshotPortal::Answer answer;
        // The same type as portal_screenshot returns, so one comparison covers the address of a
        // success and the exact text of a refusal.
        std::expected<std::string, std::string> result;
    };
    // The response code is judged before the address: 3 is refused although a file comes with it,
    // and 0 without a file is still an error.
    const Case cases[] = {
        {{0, "file:///home/u/Pictures/Screenshot.png"}, "file:///home/u/Pictures/Screenshot.png"},
        {{1, ""}, std::unexpected("the screenshot was cancelled")},
        {{2, ""}, std::unexpected("the desktop portal could not take the screenshot")},
        {{3, "file:///x.png"}, std::unexpected("the desktop portal could not take the screenshot")},
        {{0, ""}, std::unexpected("the desktop portal gave no screenshot")},
    };
    for (const auto& c : cases) {
        portal.answer(c.answer);
        EXPECT_EQ(portal_screenshot(std::chrono::seconds(30)), c.result) << c.answer.uri << " " << c.answer.response;
    }
    // Each request of its own, and none asks the user to pick.
    const auto requests = portal.requests();
    // One request for each case: the call made before the portal existed is not among them, and no
    // call asked twice. The count also has to hold before the first two are indexed below.
    ASSERT_EQ(requests.size(), std::size(cases));
    for (const auto& r : requests) {
        EXPECT_FALSE(r.interactive);
        EXPECT_EQ(r.parent_window, "");
        // The answer arrives on the request's handle, whose last part is the token the client
        // chose. Tokens must differ, or the answer to one request could be taken for another's.
        EXPECT_TRUE(r.handle.ends_with("/" + r.handle_token)) << r.handle;
    }
    EXPECT_NE(requests[0].handle_token, requests[1].handle_token);
}

// A picture whose pixel at (x, y) tells where it is: red x, green y, blue the high bits.
Image numbered(std::uint32_t width, std::uint32_t height) {
    // Widened before the multiplication, so that a large picture's byte count does not wrap at 32
    // bits.
    Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = image.rgba.data() + (std::size_t{y} * width + x) * 4;
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            // Red and green repeat every 256 pixels, and blue tells the repeats apart: its low
            // four bits count them across and its high four bits down. Places stay distinct up to
            // 4096 x 4096.
            p[2] = static_cast<std::uint8_t>((x >> 8) | ((y >> 8) << 4));
            p[3] = 255;
        }
    return image;
}

// There is no range check, so x and y must lie inside the image. The array is returned by value,
// which lets a test compare all four channels at once.
std::array<std::uint8_t, 4> pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.rgba.data() + (std::size_t{y} * image.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Works in the Pictures folder of HOME, which must be set to an absolute path. Nothing is removed
// after a test, so tests that share the folder need file names of their own.
class PortalFile : public ::testing::Test {
protected:
    fs::path dir = fs::path(std::getenv("HOME")) / "Pictures";
    void SetUp() override { fs::create_directories(dir); }
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before its path is returned.
    fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
        return dir / name;
    }
    // GLib escapes the path and returns a string that the caller owns, hence the copy and the
    // g_free. A relative path would give null.
    static std::string uri(const fs::path& p) {
        gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
        std::string out = u;
        g_free(u);
        return out;
    }
};

TEST_F(PortalFile, TheScreenshotIsReadAndLeftWhereTheDesktopPutIt) {
    // Wider than 256, so that the last column can be told from column 43 by its blue value.
    auto png = encode_png(numbered(300, 20));
    ASSERT_TRUE(png);
    // GNOME's names have spaces, which the URI escapes.
    const fs::path file = write("Screenshot from 2024-05-01 10-00-00.png", *png);
    // Two spellings of the same file have to work: no host with escaped spaces, and the host
    // localhost with the spaces as they are.
    for (const std::string& u : {uri(file), "file://localhost" + file.string()}) {
        auto picture = read_portal_picture(u);
        ASSERT_TRUE(picture) << u << ": " << picture.error();
        EXPECT_EQ(picture->width, 300u);
        EXPECT_EQ(picture->height, 20u);
        // 299 is 256 + 43, so red is 43 and blue is 1; row 19 gives the green.
        EXPECT_EQ(pixel(*picture, 299, 19), (std::array<std::uint8_t, 4>{43, 19, 1, 255}));
    }
    // The user's screenshot, not the client's to remove.
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(PortalFile, AnythingButALocalRegularPngOfBoundedSizeIsRefused) {
    const std::string text = "not a picture";
    const fs::path not_png = write("text.png", std::vector<std::uint8_t>(text.begin(), text.end()));
    const fs::path fifo = dir / "pipe.png";
    // A plain open for reading would wait for a writer, and none ever comes, so the reader must
    // refuse the pipe without blocking. mkfifo fails if the name is already taken, so the folder
    // must not hold a pipe from an earlier run.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path huge = dir / "huge.png";
    std::ofstream(huge).close();
    // One byte over the limit, the smallest size that has to be refused.
    fs::resize_file(huge, kMaxPortalFile + 1);  // sparse: no disk taken
    struct Case {
        const char* what;
        std::string uri;
        std::string error;
    };
    const Case cases[] = {
        {"another scheme", "https://example.com/shot.png", "the screenshot is not a file on this computer"},
        {"another host", "file://other.example/tmp/shot.png", "the screenshot is not a file on this computer"},
        {"a relative path", "shot.png", "the screenshot is not a file on this computer"},
        {"no such file", uri(dir / "missing.png"),
         "the screenshot cannot be opened: No such file or directory (os error 2)"},
        {"a folder", uri(dir), "the screenshot is not a regular file"},
        {"a named pipe", uri(fifo), "the screenshot is not a regular file"},
        {"too large", uri(huge), "the screenshot is larger than 256 MiB"},
        {"no PNG", uri(not_png), "the screenshot is no readable PNG: "},
    };
    for (const auto& c : cases) {
        auto picture = read_portal_picture(c.uri);
        ASSERT_FALSE(picture) << c.what;
        // Only the start is compared, because the text for an unreadable PNG goes on with the
        // decoder's own reason.
        EXPECT_TRUE(picture.error().starts_with(c.error)) << c.what << ": " << picture.error();
    }
}

TEST(PictureScreen, APictureOfTheWholeDesktopGivesTheMonitorUnderThePointer) {
    // Monitors side by side: 1000 x 300 at (0, 0) and 400 x 300 at (1000, 0).
    const std::vector<Frame> two = {{0, 0, 1000, 300}, {1000, 0, 400, 300}};
    struct Case {
        const char* what;
        std::vector<Frame> monitors;
        // Empty when the pointer's place is not known.
        std::optional<ScreenFacility::Point> pointer;
        std::uint32_t picture_width, picture_height;
        // In pixels of the picture, whereas the region is in the desktop's own units; the two
        // differ once the scale is not 1.
        std::uint32_t image_width, image_height, image_left;  // where the image lies in the picture
        ShotRegion region;
    };
    // The scale is the picture's width over the desktop's: 2800 / 1400 = 2, so the monitor at 1000
    // starts at column 2000 and gives 800 x 600 pixels, while its region stays 400 x 300 at 1000.
    // A 400 x 300 picture fits the pointer's monitor alone and is used whole. With a monitor at
    // -1000, the one at 0 starts at column 0 - (-1000) = 1000.
    const Case cases[] = {
        {"whole desktop at scale 1", two, ScreenFacility::Point{1100, 10}, 1400, 300, 400, 300, 1000,
         {1.0, 1000, 0, 400, 300, false}},
        {"whole desktop at scale 2", two, ScreenFacility::Point{1100, 10}, 2800, 600, 800, 600, 2000,
         {2.0, 1000, 0, 400, 300, true}},
        {"pointer unknown: the monitor at (0, 0)", two, std::nullopt, 1400, 300, 1000, 300, 0,
         {1.0, 0, 0, 1000, 300, false}},
        {"pointer outside every monitor: the first", two, ScreenFacility::Point{5000, 5000}, 1400, 300, 1000, 300, 0,
         {1.0, 0, 0, 1000, 300, false}},
        {"a picture of one monitor only", two, ScreenFacility::Point{1100, 10}, 400, 300, 400, 300, 0,
         {1.0, 1000, 0, 400, 300, false}},
        {"a monitor left of the origin", {{-1000, 0, 1000, 300}, {0, 0, 400, 300}}, ScreenFacility::Point{10, 10},
         1400, 300, 400, 300, 1000, {1.0, 0, 0, 400, 300, false}},
        {"no monitors known", {}, std::nullopt, 640, 480, 640, 480, 0, {1.0, 0, 0, 640, 480, false}},
    };
    for (const auto& c : cases) {
        // The picture is handed over as a temporary, so the same one is made again below to
        // compare with.
        auto screen = picture_screen(DesktopLayout{c.monitors, c.pointer}, numbered(c.picture_width, c.picture_height));
        auto grab = grab_screen(*screen);
        ASSERT_TRUE(grab) << c.what << ": " << grab.error();
        EXPECT_EQ(grab->region, c.region) << c.what;
        EXPECT_TRUE(grab->windows.empty()) << c.what;
        auto image = decode_png(grab->png);
        ASSERT_TRUE(image) << c.what;
        EXPECT_EQ(image->width, c.image_width) << c.what;
        EXPECT_EQ(image->height, c.image_height) << c.what;
        const Image whole = numbered(c.picture_width, c.picture_height);
        // Two opposite corners are enough to show a cut that is shifted or scaled, as every pixel
        // tells its place. At scale 2 the last one, (799, 599), must equal (2799, 599) of the
        // whole picture.
        EXPECT_EQ(pixel(*image, 0, 0), pixel(whole, c.image_left, 0)) << c.what;
        EXPECT_EQ(pixel(*image, c.image_width - 1, c.image_height - 1),
                  pixel(whole, c.image_left + c.image_width - 1, c.image_height - 1))
            << c.what;
    }
}

}  // namespace
