// The real program in a Wayland session, where the X server (here the test's own) shows only the
// windows of X programs: the screenshot comes from the desktop portal on the session bus (the
// test's fake), a page's capture_screen hands over the portal's picture at its size, a
// cancelled or unusable answer gives the page the grab's error, no windows are offered, and
// capture_start still shows the capture window with the portal's picture. (Without Wayland the
// X root is grabbed as before: capture_guitest.cpp.)
#include <gtest/gtest.h>

// Before Xlib, whose macros break the HTTP library's names.
#include "fakes/fake_platform.h"
#include "fakes/fake_portal.h"
#include "fakes/page_driver.h"
#include "fakes/private_bus.h"
#include "fakes/real_client.h"
#include "fakes/xvfb.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <nlohmann/json.hpp>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// The capture window's page: the picture's size, each time it asks for it.
constexpr const char* kCapturePage = R"(<!doctype html><html><body><script>
  async function round(why) {
    const out = {why: why};
    try {
      const png = new DataView(await weftlane.invoke('capture_screen', {}));
      out.w = png.getUint32(16);
      out.h = png.getUint32(20);
    } catch (e) { out.error = String(e); }
    fetch('/report', {method: 'POST', body: JSON.stringify(out), cache: 'no-store'});
  }
  round('load');
  window.addEventListener('wl-capture', function () { round('event'); });
</script></body></html>)";

// A picture that no screen shows: each pixel tells its place.
struct Picture {
    int width = 0, height = 0;
    fs::path file;
};

Picture make_picture(const fs::path& file, int width, int height) {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            guchar* p = px + y * stride + x * 3;
            p[0] = static_cast<guchar>(x);
            p[1] = static_cast<guchar>(y);
            p[2] = static_cast<guchar>(x ^ y);
        }
    fs::create_directories(file.parent_path());
    gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    return {width, height, file};
}

struct Decoded {
    int width = 0, height = 0;
    bool same_pixels = false;  // as make_picture made them
};

std::optional<Decoded> decode(const std::string& bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    std::optional<Decoded> out;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
        Decoded d{gdk_pixbuf_get_width(pb), gdk_pixbuf_get_height(pb), true};
        const int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
        const guchar* px = gdk_pixbuf_get_pixels(pb);
        for (int y = 0; y < d.height && d.same_pixels; ++y)
            for (int x = 0; x < d.width && d.same_pixels; ++x) {
                const guchar* p = px + y * stride + x * n;
                d.same_pixels = p[0] == static_cast<guchar>(x) && p[1] == static_cast<guchar>(y) &&
                                p[2] == static_cast<guchar>(x ^ y);
            }
        out = d;
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return out;
}

// A window of another program, with a title, on the test's X server: under X11 it would be
// offered as a cut-out.
class OtherProgram {
public:
    explicit OtherProgram(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        if (!d_) return;
        ::Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 100, 100, 400, 300, 0, 0, 0x808080);
        XStoreName(d_, w, "Another program");
        XMapWindow(d_, w);
        XSync(d_, False);
    }
    ~OtherProgram() {
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }

private:
    Display* d_;
};

class PortalCapture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.started()) << x.error();
        ASSERT_FALSE(bus.address().empty()) << bus.error();
        ASSERT_TRUE(portal.ok()) << portal.error();
        ASSERT_TRUE(other.ok());
        fs::create_directories(pictures);
        server.route("GET", "/capture-window", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kCapturePage, "text/html");
        });
        ASSERT_TRUE(server.start());
    }
    std::unique_ptr<fakes::ClientProcess> start(std::vector<std::pair<std::string, std::string>> env) {
        env.emplace_back("WEFTLANE_URL", server.url());
        env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
        return std::make_unique<fakes::ClientProcess>(x.name(), env, std::vector<std::string>{"--open", "main"});
    }

    fakes::PrivateDisplay x{1280, 800};
    fakes::PrivateBus bus;
    fakes::FakeScreenshotPortal portal{bus.address()};
    OtherProgram other{x.name()};
    fakes::FakePlatform server;
    fakes::PageDriver page{server};
    const fs::path pictures = fs::path(std::getenv("HOME")) / "Pictures";
};

TEST_F(PortalCapture, AWaylandSessionTakesThePortalsPictureAndItsRefusals) {
    // A session of a compositor that the toolkit cannot reach, so the client's windows go to the
    // test's X server, as an X program's go to the compositor's X server.
    auto client = start({{"WAYLAND_DISPLAY", "wayland-weftlane-test"}});
    ASSERT_TRUE(client->started());
    ASSERT_TRUE(page.wait_ready(60s)) << client->output_text();

    std::ofstream(pictures / "notes.png") << "not a picture";
    const struct {
        fakes::FakeScreenshotPortal::Answer answer;
        std::string error;
    } refusals[] = {
        {{1, ""}, "the screenshot was cancelled"},
        {{2, ""}, "the desktop portal could not take the screenshot"},
        {{0, ""}, "the desktop portal gave no screenshot"},
        {{0, "https://example.com/shot.png"}, "the screenshot is not a file on this computer"},
        {{0, fakes::file_uri(pictures / "notes.png")}, "the screenshot is no readable PNG: "},
    };
    for (const auto& r : refusals) {
        portal.answer(r.answer);
        auto reply = page.call("capture_screen");
        ASSERT_TRUE(reply) << client->output_text();
        ASSERT_TRUE(reply->error) << r.error;
        EXPECT_TRUE(reply->error->starts_with(r.error)) << *reply->error;
    }

    // The picture is not the size of the X screen, and no screen shows its pixels.
    const Picture shot = make_picture(pictures / "Screenshot from 2024-05-01 10-00-00.png", 800, 600);
    portal.answer({0, fakes::file_uri(shot.file)});
    auto reply = page.call("capture_screen");
    ASSERT_TRUE(reply) << client->output_text();
    ASSERT_TRUE(reply->bytes) << (reply->error ? *reply->error : reply->value.dump());
    auto got = decode(*reply->bytes);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->width, 800);
    EXPECT_EQ(got->height, 600);
    EXPECT_TRUE(got->same_pixels);
    // The session tells no program of the others' windows: the X server's window is not offered.
    auto windows = page.call("capture_windows");
    ASSERT_TRUE(windows);
    EXPECT_EQ(windows->value, json::array());
    // The portal's file is the user's screenshot.
    EXPECT_TRUE(fs::exists(shot.file));

    // Without global keys a page still starts a capture; the capture window gets its picture.
    const Picture second = make_picture(pictures / "Screenshot from 2024-05-01 10-00-05.png", 640, 400);
    portal.answer({0, fakes::file_uri(second.file)});
    ASSERT_TRUE(page.call("capture_start"));
    auto shown = server.wait_for(
        [](const fakes::RecordedRequest& r) {
            if (r.path != "/report") return false;
            const json body = json::parse(r.body, nullptr, false);
            return body.is_object() && body.value("w", 0) == 640;
        },
        60s);
    ASSERT_TRUE(shown) << client->output_text();
    EXPECT_EQ(json::parse(shown->body)["h"], 400);
    fakes::keep_screenshot(x.name(), "portal-capture");

    const auto requests = portal.requests();
    EXPECT_EQ(requests.size(), std::size(refusals) + 2);
    for (const auto& r : requests) {
        EXPECT_FALSE(r.interactive);
        EXPECT_FALSE(r.handle_token.empty());
    }
    client->stop();
}

}  // namespace
