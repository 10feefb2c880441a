/*
 * Checks that addresses, files and folders reach the desktop's default handler, and that a reveal
 * request goes to the file manager when one answers on the bus. The handler is a separate recorder
 * program that writes one JSON line per launch to a file, so the tests learn what was opened by
 * reading that file back. The bus tests run against a private bus, whose address is passed to
 * fw::reveal_item.
 */
#include "framework/opener.h"

#include "fakes/bus_service.h"
#include "fakes/private_bus.h"
#include "fakes/recorder_handler.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Gives the escaped file URI of a path, in which a space becomes %20 and # becomes %23. GIO hands
// over ownership of both the string and the GFile, so the text is copied before they are released.
std::string file_uri(const fs::path& p) {
    GFile* f = g_file_new_for_path(p.c_str());
    char* u = g_file_get_uri(f);
    std::string s = u;
    g_free(u);
    g_object_unref(f);
    return s;
}

// GIO hands a local file to a handler as its path, other addresses as they are.
// Installs the recorder program as the desktop's handler of https and mailto addresses,
// plain text files and folders, in this test's own XDG folders.
class OpenerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        record_ = fakes::install_recorder_handler(
            {"x-scheme-handler/https", "x-scheme-handler/mailto", "text/plain", "inode/directory"});
    }
    // Starts each test with no recorded launches, since the file is shared by the whole suite and
    // the tests count its lines.
    void SetUp() override { fs::remove(record_); }

    // The handler runs as a process of its own; waits (bounded) for its line.
    static std::vector<nlohmann::json> recorded(size_t n) {
        std::vector<nlohmann::json> lines;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            // The whole file is read again on each pass, so lines from the previous pass must go
            // or they would be counted twice.
            lines.clear();
            std::ifstream in(record_);
            for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
            if (lines.size() >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // After the time-out this returns whatever was found, so callers check the size before
        // they use back().
        return lines;
    }
    static inline fs::path record_;
};

TEST_F(OpenerTest, DefaultHandlerGetsTheAddressAsOneArgument) {
    const fs::path text = fs::path(std::getenv("WL_TEST_ROOT")) / "a note $1 'x'.txt";
    std::ofstream(text) << "hello\n";
    struct Case { std::string url; bool is_file; };
    const Case cases[] = {
        {"https://example.test/a?b=c&d=%20e#f", false},
        {"mailto:someone@example.test?subject=hi%20there", false},
        {text.string(), true},
    };
    // The record is not cleared between cases, so the count grows: the third case waits for three
    // lines and looks at the last.
    size_t n = 0;
    for (const auto& c : cases) {
        auto r = c.is_file ? fw::open_path(c.url) : fw::open_url(c.url);
        ASSERT_TRUE(r) << c.url << ": " << r.error();
        auto lines = recorded(++n);
        ASSERT_EQ(lines.size(), n) << c.url;
        // An array of exactly one element shows that the blanks, quotes and $1 in the file name
        // were neither split nor expanded on the way.
        EXPECT_EQ(lines.back(), nlohmann::json::array({c.url})) << c.url;
    }
}

TEST_F(OpenerTest, RefusalsAreClearTexts) {
    auto relative = fw::open_url("example.test/page");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), "not an absolute address: example.test/page");
    auto unknown = fw::open_url("wl-nothing-handles-this:abc");
    ASSERT_FALSE(unknown);
    // Only some text is required here, not a particular wording.
    EXPECT_FALSE(unknown.error().empty());
    auto missing = fw::open_path("/nonexistent/wl-missing.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    auto gone = fw::reveal_item("/nonexistent/wl-missing.txt");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(recorded(0).empty());
}

TEST_F(OpenerTest, RevealWithoutFileManagerOpensTheFolder) {
    const fs::path folder = fs::path(std::getenv("WL_TEST_ROOT")) / "reveal here";
    fs::create_directories(folder);
    std::ofstream(folder / "item.txt") << "x";
    fakes::PrivateBus bus;  // nobody owns the file manager's name on it
    ASSERT_FALSE(bus.address().empty()) << bus.error();
    // A socket path that this test never creates, so connecting to the bus itself fails.
    const std::string no_bus = "unix:path=" + (fs::path(std::getenv("WL_TEST_ROOT")) / "no-bus").string();
    size_t n = 0;
    // Two ways to have no file manager, a bus without its name and no bus at all, must both end in
    // opening the folder. The second round expects two lines in the record.
    for (const std::string& address : {bus.address(), no_bus}) {
        auto r = fw::reveal_item(folder / "item.txt", address);
        ASSERT_TRUE(r) << address << ": " << r.error();
        auto lines = recorded(++n);
        ASSERT_EQ(lines.size(), n);
        EXPECT_EQ(lines.back(), nlohmann::json::array({folder.string()}));
    }
}

TEST_F(OpenerTest, RevealAsksTheFileManagerToSelectTheItem) {
    const fs::path item = fs::path(std::getenv("WL_TEST_ROOT")) / "sel ect" / "report #1.txt";
    fs::create_directories(item.parent_path());
    std::ofstream(item) << "x";
    fakes::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << bus.error();
    // Guards shown, which the service's handler fills and the test body reads. Both are declared
    // before the service, so they are destroyed after it and the handler's references stay valid
    // while it exists.
    std::mutex m;
    std::vector<std::string> shown;
    fakes::BusService manager(
        bus.address(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        R"(<node><interface name="org.freedesktop.FileManager1"><method name="ShowItems">
           <arg direction="in" type="as"/><arg direction="in" type="s"/></method></interface></node>)",
        [&](const std::string&, GVariant* p) -> GVariant* {
            // Parameter 0 is the array of URIs. Each child fetched is a new reference that must be
            // released here, after its string has been copied.
            GVariant* uris = g_variant_get_child_value(p, 0);
            std::lock_guard lock(m);
            for (gsize i = 0; i < g_variant_n_children(uris); ++i) {
                GVariant* s = g_variant_get_child_value(uris, i);
                shown.emplace_back(g_variant_get_string(s, nullptr));
                g_variant_unref(s);
            }
            g_variant_unref(uris);
            // ShowItems declares no out argument, so there is no value to give back.
            return nullptr;
        });
    ASSERT_TRUE(manager.ok()) << manager.error();
    auto r = fw::reveal_item(item, bus.address());
    ASSERT_TRUE(r) << r.error();
    std::lock_guard lock(m);
    EXPECT_EQ(shown, std::vector<std::string>{file_uri(item)});
    // With a file manager answering, the folder must not be opened through the default handler as
    // well.
    EXPECT_TRUE(recorded(0).empty());
}

}  // namespace
