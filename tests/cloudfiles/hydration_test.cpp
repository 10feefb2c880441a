// Serving hydration requests: what the layer is handed, transfer by transfer, for content
// that the handler gives in runs of various sizes, and how failures complete the request.
#include "cloudfiles/hydration.h"

#include "cloudfiles/wrapper.h"
#include "fakes/child_process.h"
#include "platform/cloud_files_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace wl::cloudfiles;
namespace cf = platform::cf;

namespace {

constexpr std::int64_t MiB = 1 << 20;

struct Step {
    char kind;  // 't' transfer, 'l' the last transfer, 'p' progress
    std::uint32_t status = 0;
    std::int64_t offset = 0;  // of a transfer; completed of a progress report
    std::int64_t length = 0;  // of a transfer; total of a progress report
    bool operator==(const Step&) const = default;
};
void PrintTo(const Step& s, std::ostream* os) {
    *os << s.kind << "(" << std::hex << s.status << std::dec << ", " << s.offset << ", " << s.length << ")";
}
Step transfer(std::int64_t offset, std::int64_t length, std::uint32_t status = cf::kStatusSuccess) {
    return {'t', status, offset, length};
}
// The transfer that ends the content.
Step last(std::int64_t offset, std::int64_t length) { return {'l', cf::kStatusSuccess, offset, length}; }
Step failed_at(std::int64_t offset) { return {'l', cf::kStatusUnsuccessful, offset, 0}; }
Step progress(std::int64_t completed, std::int64_t total) { return {'p', 0, completed, total}; }

struct Recorder : TransferTarget {
    std::vector<Step> steps;
    std::string content;                   // the bytes of the successful transfers, in order
    std::optional<std::int64_t> fail_at;  // the transfer at this offset fails

    std::expected<void, std::string> transfer(const FetchRequest&, std::uint32_t status, std::string_view bytes,
                                              std::int64_t offset, bool is_last) override {
        steps.push_back({is_last ? 'l' : 't', status, offset, static_cast<std::int64_t>(bytes.size())});
        if (fail_at && *fail_at == offset) return std::unexpected("The cloud operation was unsuccessful.");
        if (status == cf::kStatusSuccess) content.append(bytes);
        return {};
    }
    void progress(const FetchRequest&, std::int64_t total, std::int64_t completed) override {
        steps.push_back({'p', 0, completed, total});
    }
};

std::string pattern(std::int64_t n) {
    std::string s(static_cast<std::size_t>(n), '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + (i >> 20));
    return s;
}

// A handler that gives `content` in runs of `run` bytes and then returns `result`.
FetchRequest request_for(std::string content, std::size_t run, std::int64_t file_size,
                         std::expected<std::uint64_t, std::string> result = {}, std::string* seen_identity = nullptr) {
    FetchRequest r;
    r.file_size = file_size;
    r.identity = "file-1";
    r.handler = std::make_shared<const FetchFunction>(
        [content = std::move(content), run, result, seen_identity](std::string_view identity,
                                                                    const FetchSink& sink)
            -> std::expected<std::uint64_t, std::string> {
            if (seen_identity) *seen_identity = identity;
            for (std::size_t at = 0; at < content.size(); at += run)
                if (!sink(std::string_view(content).substr(at, run))) return std::unexpected("stopped");
            return result;
        });
    return r;
}


// The same service end to end: another program reads placeholders through the mounted filter,
// whose fills this process serves. Each read ends with the whole content or a clean error,
// soon, never a hang or a part passed off as the file.
TEST(ServeFetchThroughTheFilter, ContentLongerOrShorterThanThePlaceholder) {
    if (!wl::test::have_fuse()) GTEST_SKIP() << "no /dev/fuse on this machine: the filter cannot be mounted";
    const auto root = wl::test::fresh_folder("through-the-filter");
    ASSERT_TRUE(register_sync_root(root, "Weftlane", ",0", "1"));
    struct Case { const char* name; std::int64_t size; std::int64_t content; bool whole; };
    const Case cases[] = {
        {"one-more.txt", 100, 101, true},
        {"piece-and-one.bin", MiB, MiB + 1, true},
        {"exact-piece.bin", MiB, MiB, true},
        {"empty.txt", 0, 0, true},
        {"short.txt", 100, 50, false},
        {"short-of-a-piece.bin", MiB + 10, MiB, false},
    };
    std::map<std::string, std::string> contents;
    for (const auto& c : cases) contents[c.name] = pattern(c.content);
    auto handler = std::make_shared<const FetchFunction>(
        [&contents](std::string_view identity, const FetchSink& sink) -> std::expected<std::uint64_t, std::string> {
            const std::string& body = contents.at(std::string(identity));
            for (std::size_t at = 0; at < body.size(); at += 64 << 10)
                if (!sink(std::string_view(body).substr(at, 64 << 10))) return std::unexpected("stopped");
            return body.size();
        });
    ASSERT_TRUE(connect_sync_root(root, handler));
    ASSERT_TRUE(cf::filter_mounted(root));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(create_placeholder(root, c.name, c.name, c.size, 1'700'000'000));
        const auto file = root / c.name;
        const auto started = std::chrono::steady_clock::now();
        auto cat = fakes::run_program(wl::test::as_user({"timeout", "20", "cat", file.string()}));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        if (c.whole) {
            EXPECT_EQ(cat.exit_code, 0) << cat.err;
            EXPECT_TRUE(cat.out == contents[c.name]);
            // Nothing is read of an empty file, so nothing asks for its content.
            if (c.size > 0) {
                EXPECT_FALSE(placeholder_state(file).dehydrated);
            }
        } else {
            EXPECT_EQ(cat.exit_code, 1);
            EXPECT_TRUE(cat.out.empty());
            EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
            EXPECT_TRUE(placeholder_state(file).dehydrated);
        }
    }
    disconnect_sync_root();
    EXPECT_FALSE(cf::filter_mounted(root));
}

}  // namespace

TEST(ServeFetch, SendsWholePiecesWithProgressThenTheRest) {
    struct Case {
        const char* name;
        std::int64_t size;
        std::size_t run;
        std::vector<Step> steps;
    };
    const std::int64_t half = MiB / 2;
    const Case cases[] = {
        {"empty file", 0, 4096, {last(0, 0)}},
        // The end of a content of whole pieces is said by an empty last transfer.
        {"exactly one piece", MiB, 256 << 10, {transfer(0, MiB), progress(MiB, MiB), last(MiB, 0)}},
        {"a piece and a half", MiB + half, 100'000,
         {transfer(0, MiB), progress(MiB, MiB + half), last(MiB, half)}},
        {"over two pieces in one run", 2 * MiB + 5, static_cast<std::size_t>(3 * MiB),
         {transfer(0, MiB), progress(MiB, 2 * MiB + 5), transfer(MiB, MiB), progress(2 * MiB, 2 * MiB + 5),
          last(2 * MiB, 5)}},
        {"over two pieces in small runs", 2 * MiB + 5, 16 << 10,
         {transfer(0, MiB), progress(MiB, 2 * MiB + 5), transfer(MiB, MiB), progress(2 * MiB, 2 * MiB + 5),
          last(2 * MiB, 5)}},
    };
    for (const auto& c : cases) {
        const std::string content = pattern(c.size);
        Recorder rec;
        serve_fetch(request_for(content, c.run, c.size), rec);
        EXPECT_EQ(rec.steps, c.steps) << c.name;
        EXPECT_TRUE(rec.content == content) << c.name;
    }
}

TEST(ServeFetch, CompletesAsFailedWhereTheContentStopped) {
    struct Case {
        const char* name;
        std::int64_t delivered;
        std::int64_t file_size;
        std::expected<std::uint64_t, std::string> result;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"handler fails after 3 MiB", 3 * MiB, 8 * MiB, std::unexpected("no answer"),
         {transfer(0, MiB), progress(MiB, 8 * MiB), transfer(MiB, MiB), progress(2 * MiB, 8 * MiB), transfer(2 * MiB, MiB),
          progress(3 * MiB, 8 * MiB), failed_at(3 * MiB)}},
        // A body that ends early must not complete as the whole file: its tail would read as zeros.
        {"short delivery of whole pieces", MiB, MiB + 10, 1u,
         {transfer(0, MiB), progress(MiB, MiB + 10), failed_at(MiB)}},
        {"short delivery mid-piece", 10, 20, 10u, {failed_at(0)}},
        {"nothing for a file that has content", 0, 5, 0u, {failed_at(0)}},
        // More than the placeholder said: the total follows what was sent.
        {"longer than the placeholder", 2 * MiB + 1, MiB, 1u,
         {transfer(0, MiB), progress(MiB, MiB), transfer(MiB, MiB), progress(2 * MiB, 2 * MiB), last(2 * MiB, 1)}},
    };
    for (const auto& c : cases) {
        Recorder rec;
        serve_fetch(request_for(pattern(c.delivered), 64 << 10, c.file_size, c.result), rec);
        EXPECT_EQ(rec.steps, c.steps) << c.name;
    }
}

TEST(ServeFetch, AFailedTransferStopsTheHandler) {
    Recorder rec;
    rec.fail_at = MiB;
    std::size_t runs = 0;
    FetchRequest r;
    r.file_size = 4 * MiB;
    r.handler = std::make_shared<const FetchFunction>(
        [&](std::string_view, const FetchSink& sink) -> std::expected<std::uint64_t, std::string> {
            const std::string run = pattern(MiB / 4);
            for (int i = 0; i < 16; ++i) {
                ++runs;
                if (!sink(run)) return std::unexpected("stopped");
            }
            return 4u * MiB;
        });
    serve_fetch(r, rec);
    EXPECT_EQ(runs, 8u);  // the run that completed the second piece was refused
    EXPECT_EQ(rec.steps, (std::vector<Step>{transfer(0, MiB), progress(MiB, 4 * MiB), transfer(MiB, MiB), failed_at(MiB)}));
}

TEST(ServeFetch, AMissingOrThrowingHandlerStillCompletesTheRequest) {
    Recorder none;
    FetchRequest r;
    r.file_size = 3;
    serve_fetch(r, none);
    EXPECT_EQ(none.steps, std::vector<Step>{failed_at(0)});

    Recorder thrown;
    r.handler = std::make_shared<const FetchFunction>(
        [](std::string_view, const FetchSink&) -> std::expected<std::uint64_t, std::string> {
            throw std::runtime_error("boom");
        });
    serve_fetch(r, thrown);
    EXPECT_EQ(thrown.steps, std::vector<Step>{failed_at(0)});

    Recorder empty_identity;
    std::string seen = "unset";
    auto req = request_for("abc", 1, 3, 3u, &seen);
    req.identity.clear();
    serve_fetch(req, empty_identity);
    EXPECT_EQ(seen, "");
    EXPECT_EQ(empty_identity.steps, std::vector<Step>{last(0, 3)});
}
