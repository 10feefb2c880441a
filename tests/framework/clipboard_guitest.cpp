/*
 * Writes text to the clipboard of a private X display and reads it back through a second
 * connection, as a separate program would. Owner and reader share one thread, so the reader has to
 * keep the main loop turning while it waits or the owner could not answer. Refused text must leave
 * the earlier content in place.
 */
#include "framework/clipboard.h"
#include "fakes/xvfb.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace {

// Asks for the clipboard as another program would, over a connection of its own, while the
// main loop runs so that the owner can answer.
std::optional<std::string> paste_elsewhere(const std::string& display_name) {
    Display* x = XOpenDisplay(display_name.c_str());
    if (!x) return std::nullopt;
    // The window is not shown; it exists because a selection is delivered as a property on a
    // window of the asker.
    Window w = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(x, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
    Atom into = XInternAtom(x, "FW_TEST_PASTE", False);
    XConvertSelection(x, clipboard, utf8, into, w, CurrentTime);
    XFlush(x);
    std::optional<std::string> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // XNextEvent would block with nothing queued and keep the owner from answering, so it is
        // called only when an event is waiting.
        if (XPending(x) == 0) {
            if (!g_main_context_iteration(nullptr, FALSE))
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        XEvent ev;
        XNextEvent(x, &ev);
        if (ev.type != SelectionNotify) continue;
        // No property means that the request was refused or nobody owns the clipboard; the result
        // stays empty.
        if (ev.xselection.property == None) break;
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, so 1 << 20 allows 4 MiB, well above the 100,000 bytes
        // sent below.
        XGetWindowProperty(x, w, into, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data);
        if (data) {
            out = std::string(reinterpret_cast<char*>(data), n);
            XFree(data);
        }
        break;
    }
    XDestroyWindow(x, w);
    XCloseDisplay(x);
    return out;
}

TEST(Clipboard, WrittenTextCanBePastedByAnotherProgram) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    fakes::PrivateDisplay server;
    ASSERT_TRUE(server.started()) << server.error();
    GdkDisplay* gdk = gdk_display_open(server.name().c_str());
    ASSERT_NE(gdk, nullptr);

    const std::string texts[] = {
        "https://example.test/dashboard/files?file=42",
        "Grüße ✓ 日本",
        "two\nlines\ttab",
        std::string(100000, 'x'),
        "last one wins",
    };
    for (const auto& text : texts) {
        ASSERT_TRUE(fw::write_clipboard_text(text, gdk));
        auto pasted = paste_elsewhere(server.name());
        ASSERT_TRUE(pasted) << text.substr(0, 40);
        EXPECT_EQ(*pasted, text) << text.substr(0, 40);
    }
    // Still offered later, with nothing else written in between.
    EXPECT_EQ(paste_elsewhere(server.name()), "last one wins");

    // The byte 0xff cannot occur in UTF-8.
    auto bad = fw::write_clipboard_text("\xff\xfe", gdk);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "clipboard text is not UTF-8");
    EXPECT_EQ(paste_elsewhere(server.name()), "last one wins") << "a refused text leaves the clipboard alone";
    gdk_display_close(gdk);
}

}  // namespace
