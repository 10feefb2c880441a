// The sync requests over libcurl against the fake platform on loopback.
#include "fakes/fake_platform.h"
#include "fakes/fake_sync_api.h"
#include "sync/curl_agent.h"
#include "sync/server_state.h"
#include "sync/uploads.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace wl::sync;
namespace fs = std::filesystem;
using nlohmann::json;

namespace wl::sync {
// GoogleTest finds this through the namespace of SyncError, so it has to stay in wl::sync; a
// failed comparison then shows the kind and the text of both errors.
void PrintTo(const SyncError& e, std::ostream* os) { *os << static_cast<int>(e.kind) << " \"" << e.text << "\""; }
}  // namespace wl::sync

namespace {

// Makes a result comparable with an expected error in one line. A success turns into an error with
// a text that no test expects, so it fails the comparison and no error is read from a result that
// has none.
template <class T>
SyncError error_of(const SyncResult<T>& r) {
    return r ? SyncError::failed("<no error>") : r.error();
}

// Gives each test a fake platform of its own on loopback, a model with one workspace, and an empty
// folder. Tests change the model through api, make the client fail through faults on server, and
// afterwards read what arrived from the recorded requests.
class SyncApi : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test talks to a server
        // that did not start.
        ASSERT_TRUE(server.start());
        root = fs::path(std::getenv("HOME")) / "sync-test";
        // Upload records of an earlier test would make an upload resume instead of starting
        // afresh, so the folder is emptied first.
        fs::remove_all(root);
        fs::create_directories(root);
        api.with([](fakes::FakeSyncModel& m) {
            m.workspaces.push_back({.id = "w1", .name = "Team", .folder = "d1", .flows = {{"fl1", "Flow", true}}});
        });
    }

    RequestContext context() {
        RequestContext c{server.url() + "//", "sync-key", root / ".weftlane", *agent};
        c.set_current = [this](std::optional<std::string> t) { current.push_back(t.value_or("<none>")); };
        // The pause is only recorded, not slept, so the tests on retries run without delay and can
        // check the exact waits.
        c.wait = [this](std::chrono::milliseconds d) { waits.push_back(d); };
        return c;
    }

    // Writes the file in pieces of 1 MiB, the last one shorter. The byte at offset o is o * 7 %
    // 251, a pattern that repeats every 251 bytes. As 8 MiB is no multiple of 251 (188 are left
    // over), parts start at different points of the pattern, and parts joined in the wrong order
    // give another hash.
    fs::path file_of(std::uint64_t size, const std::string& name = "big.bin") {
        const fs::path p = root / name;
        std::ofstream out(p, std::ios::binary);
        std::string chunk(1 << 20, '\0');
        for (std::uint64_t done = 0; done < size;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
            for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>((done + i) * 7 % 251);
            out.write(chunk.data(), static_cast<std::streamsize>(n));
            done += n;
        }
        return p;
    }

    // A fatal assertion needs a function that returns void, hence the plain expectation here.
    UploadContent content_of(const fs::path& p) {
        auto c = open_upload_content(p);
        EXPECT_TRUE(c) << c.error();
        return std::move(*c);
    }

    // Keeps the order of arrival and leaves out the requests to the platform's own API, so tests
    // can count and compare the storage traffic alone.
    std::vector<fakes::RecordedRequest> storage_requests() {
        std::vector<fakes::RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.path.starts_with("/storage/")) out.push_back(r);
        return out;
    }

    // Members are built in this order: api is attached to server, so it has to come after it.
    fakes::FakePlatform server;
    fakes::FakeSyncApi api{server};
    std::unique_ptr<Agent> agent = make_curl_agent({});
    fs::path root;
    std::vector<std::string> current;
    std::vector<std::chrono::milliseconds> waits;
};

}  // namespace

TEST_F(SyncApi, StateRoundTripsTheModelWithTheKey) {
    api.with([](fakes::FakeSyncModel& m) {
        m.files.push_back({.id = "f1", .workspace = "w1", .name = "a.txt", .content = "abc", .flows = {"fl1"},
                           .items = {{"i1", "Item", "fl1"}}, .home = fakes::FakeHome{"fl1", "i1", "Item"}});
    });
    auto s = fetch_sync_state(context());
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(s->user, (SUser{"u1", "Test User"}));
    ASSERT_EQ(s->workspaces.at(0).files.size(), 1u);
    // The size comes from the content, "abc".
    EXPECT_EQ(s->workspaces[0].files[0].bytes, 3u);
    EXPECT_EQ(s->workspaces[0].files[0].home, (SHome{"fl1", "i1", "Item"}));
    auto r = server.requests().back();
    EXPECT_EQ(r.path, "/api/sync/state");  // the base's trailing "/"s are gone
    EXPECT_EQ(r.header("authorization"), "Bearer sync-key");

    auto c = context();
    c.key = "wrong";
    EXPECT_EQ(error_of(fetch_sync_state(c)), SyncError::needs_key());
    // A key with a line break never reaches the server (it would add a header of its own).
    const auto before = server.requests().size();
    c.key = "sync-key\r\nX-Injected: 1";
    EXPECT_EQ(error_of(fetch_sync_state(c)), SyncError::offline());
    EXPECT_EQ(server.requests().size(), before);
    // The body is 19 characters long, so column 19 is its closing brace: that a field is missing
    // is known only when the object ends.
    server.set_fault("/api/sync/state", {.body = R"({"user":{"id":"u"}})", .times = 1});
    EXPECT_EQ(error_of(fetch_sync_state(context())),
              SyncError::failed("Failed to read JSON: missing field `unfiled` at line 1 column 19"));
    // An error keeps the status and the first 200 characters of the reply, here 200 of 300.
    server.set_fault("/api/sync/state", {.status = 500, .body = std::string(300, 'x'), .times = 1});
    EXPECT_EQ(error_of(fetch_sync_state(context())), SyncError::failed("500 " + std::string(200, 'x')));
    // (libcurl tries a kept connection that died once more on a fresh one, so the fault stays.)
    server.set_fault("/api/sync/state", {.drop = true});
    EXPECT_EQ(error_of(fetch_sync_state(context())), SyncError::offline());
}

// A state of many files arrives in pieces into room made for its announced length, is read
// while its pages go back, and is the tree the platform holds all the same; a state cut
// short is no state.
TEST_F(SyncApi, AStateOfManyFilesReadsAsThePlatformWroteIt) {
    api.with([](fakes::FakeSyncModel& m) {
        for (int i = 0; i < 16000; ++i)
            m.files.push_back({.id = "f" + std::to_string(i), .workspace = "w1",
                               .name = "r\xC3\xA9sum\xC3\xA9 \"" + std::to_string(i) + "\".txt", .content = "abc",
                               .flows = {"fl1"}});
    });
    const std::string written = api.state_json();
    // Guards the test itself: with a small state the case of a body that arrives in pieces would
    // no longer be covered.
    ASSERT_GT(written.size(), std::size_t{3} << 20);
    // Parsing the same text directly gives the tree to compare with, so a difference can only come
    // from the way over the network.
    auto want = parse_sync_state(written);
    ASSERT_TRUE(want) << want.error();
    auto got = fetch_sync_state(context());
    ASSERT_TRUE(got) << got.error().text;
    // Comparing inside EXPECT_TRUE keeps a failure from printing two trees of 16000 files.
    EXPECT_TRUE(*got == *want);
    EXPECT_EQ(got->workspaces.at(0).files.size(), 16000u);

    server.set_fault("/api/sync/state", {.short_body = written.size() / 2, .times = 1});
    EXPECT_EQ(error_of(fetch_sync_state(context())), SyncError::offline());
}

// The receiver of a body hears its announced length before its first byte, and may stop the
// transfer there.
TEST_F(SyncApi, TheAnnouncedLengthComesBeforeTheBody) {
    const std::string body(300000, 'x');
    for (const bool take : {true, false}) {
        server.set_fault("/api/sync/state", {.body = body, .times = 1});
        std::vector<std::string> heard;
        std::uint64_t received = 0;
        HttpRequest request;
        request.method = "GET";
        request.url = platform_url(server.url(), "/api/sync/state");
        // The entry notes how many body bytes had come by then, so the check below proves both
        // that this was called once and that it came first.
        request.on_length = [&](std::uint64_t length) {
            heard.push_back("length " + std::to_string(length) + " after " + std::to_string(received));
            return take;
        };
        request.on_body = [&](std::span<const char> piece) {
            received += piece.size();
            return true;
        };
        auto outcome = send_keyed(context(), std::move(request));
        ASSERT_TRUE(outcome) << outcome.error().reason;
        EXPECT_EQ(heard, std::vector<std::string>{"length 300000 after 0"}) << take;
        // Stopping at the length is not an error: the outcome is still there, but marked as not
        // complete, and no byte has reached on_body. A caller that stops early has to look at this
        // flag.
        EXPECT_EQ(outcome->complete, take);
        EXPECT_EQ(received, take ? body.size() : 0u);
    }
}

TEST_F(SyncApi, PostJsonSendsSortedCompactJsonAndReadsAnyValue) {
    // The keys are given out of order on purpose. The JSON library keeps object keys sorted, at
    // the inner level too, so the text sent does not depend on the order in which the caller wrote
    // them.
    auto r = post_json(context(), "/api/sync/file", json{{"op", "move"}, {"id", "f1"}, {"to", {{"b", 1}, {"a", 2}}}});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, json::object());
    auto sent = server.requests().back();
    EXPECT_EQ(sent.body, R"({"id":"f1","op":"move","to":{"a":2,"b":1}})");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(api.model().file_ops.size(), 1u);

    // An empty reply is not valid JSON and so an error, even with a good status, whereas the array
    // below is accepted although the other replies are objects.
    server.set_fault("/api/sync/file", {.body = "", .times = 1});
    auto empty = post_json(context(), "/api/sync/file", json::object());
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().text.starts_with("Failed to read JSON: ")) << empty.error().text;
    server.set_fault("/api/sync/file", {.body = "[1,\"x\",null]", .times = 1});
    EXPECT_EQ(post_json(context(), "/api/sync/file", json::object()).value(), json::parse("[1,\"x\",null]"));
    // A redirect is not followed and is no success: the key must not travel to its target.
    server.route("POST", "/moved", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "http://127.0.0.1:9/elsewhere");
        res.set_content("moved", "text/plain");
    });
    // Status and text are those of the first reply, which shows that the request ended there.
    EXPECT_EQ(error_of(post_json(context(), "/moved", json::object())), SyncError::failed("302 moved"));
}

TEST_F(SyncApi, DownloadStreamsAndRefusesACutBody) {
    const std::string content(3'000'000, 'c');
    api.with([&](fakes::FakeSyncModel& m) {
        m.files.push_back({.id = "a/../b?x#y", .workspace = "w1", .name = "odd", .content = "odd one"});
        m.files.push_back({.id = "big", .workspace = "w1", .name = "big", .content = content});
    });
    std::string got;
    // Returning true asks for more; false ends the transfer and is reported as a failed write, as
    // the last check shows.
    auto sink = [&](std::span<const char> piece) {
        got.append(piece.data(), piece.size());
        return true;
    };
    auto n = download_file(context(), "big", sink);
    ASSERT_TRUE(n) << n.error().text;
    EXPECT_EQ(*n, content.size());
    EXPECT_EQ(got, content);

    // An id that holds "/..", "?" or "#" stays one path segment of the download.
    got.clear();
    ASSERT_TRUE(download_file(context(), "a/../b?x#y", sink));
    EXPECT_EQ(got, "odd one");
    // The path is recorded in decoded form. The empty query below shows that the "?" went out
    // escaped, as otherwise the server would have split the path there.
    EXPECT_EQ(server.requests().back().path, "/api/files/a/../b?x#y");
    EXPECT_EQ(server.requests().back().query, "");

    got.clear();
    auto missing = download_file(context(), "nope", sink);
    EXPECT_EQ(error_of(missing), SyncError::failed("404 no file nope"));
    EXPECT_EQ(got, "");  // an error page never reaches the file
    auto c = context();
    c.key = "old";
    EXPECT_EQ(error_of(download_file(c, "big", sink)), SyncError::needs_key());

    // The reply announces more than the 1000 bytes it delivers. That is treated like a lost
    // connection, not as a short file.
    server.set_fault("/api/files/big", {.short_body = 1000, .times = 1});
    EXPECT_EQ(error_of(download_file(context(), "big", sink)), SyncError::offline());
    server.set_fault("/api/files/big", {.drop = true, .times = 1});
    EXPECT_EQ(error_of(download_file(context(), "big", sink)), SyncError::offline());
    EXPECT_EQ(download_file(context(), "big", [](std::span<const char>) { return false; }).error(),
              SyncError::failed("the file could not be written"));
}

TEST_F(SyncApi, ADownloadOverTwoGigabytesFails) {
    api.with([](fakes::FakeSyncModel& m) {
        // One byte over the limit, the smallest size that has to fail. The fake makes up the
        // bytes, so the model need not hold them.
        m.files.push_back({.id = "huge", .workspace = "w1", .name = "huge", .generated_bytes = kMaxDownloadBytes + 1});
    });
    // The sink drops the bytes: only the count matters here.
    std::uint64_t seen = 0;
    auto n = download_file(context(), "huge", [&](std::span<const char> p) {
        seen += p.size();
        return true;
    });
    EXPECT_EQ(error_of(n), SyncError::failed("the file is larger than 2 GiB"));
    // The byte beyond the limit must not reach the sink, whether the announced length or the count
    // gives the excess away.
    EXPECT_LE(seen, kMaxDownloadBytes);
}

TEST_F(SyncApi, MultipartInPartsOf8MiBShowingItsProgress) {
    // 20,000,000 bytes are two parts of 8,388,608 and a rest of 3,222,784.
    auto content = content_of(file_of(20'000'000));
    auto r = upload_file(context(), "w1", "d1", "big.bin", content, std::nullopt);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->entry_id.starts_with("f"));
    EXPECT_TRUE(r->version.has_value());

    auto model = api.model();
    EXPECT_EQ(model.announcements.at(0),
              json({{"organization_id", "w1"}, {"sha256", content.sha256}, {"bytes", 20'000'000}, {"resumable", true}}));
    EXPECT_EQ(model.registrations.at(0), json({{"organization_id", "w1"}, {"folder_id", "d1"}, {"name", "big.bin"},
                                               {"sha256", content.sha256}, {"mime", "application/octet-stream"}}));
    ASSERT_TRUE(model.blobs.contains(content.sha256));  // the parts joined give the file back
    EXPECT_EQ(model.blobs[content.sha256].size, 20'000'000u);

    std::vector<std::uint64_t> sizes;
    std::vector<std::string> queries;
    for (auto& s : storage_requests()) {
        queries.push_back(s.query);
        if (s.param("mpu") == "part") sizes.push_back(s.body_size);
        EXPECT_EQ(s.header("authorization"), "") << s.query;  // the key never goes to the storage
    }
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{8'388'608, 8'388'608, 3'222'784}));
    // One request to create, three parts and one to complete.
    ASSERT_EQ(queries.size(), 5u);
    EXPECT_EQ(queries[0], "mpu=create");
    EXPECT_TRUE(queries[1].starts_with("mpu=part&uploadId=mpu-")) << queries[1];
    // Progress counts finished parts, not bytes, and is shown before each part: 0, 1 and 2 of 3
    // give 0, 33 and 66. By bytes the last two would be 41 and 83. The cleared text at the end
    // keeps a finished upload from looking active.
    EXPECT_EQ(current, (std::vector<std::string>{"big.bin 0%", "big.bin 33%", "big.bin 66%", "<none>"}));
    EXPECT_TRUE(load_pending_uploads(root / ".weftlane").empty());
    EXPECT_TRUE(waits.empty());
}

TEST_F(SyncApi, ARestartSendsOnlyTheMissingPartsAndRetriesWithWaits) {
    auto content = content_of(file_of(20'000'000));
    // The first try dies on part 3 for good (three refusals); parts 1 and 2 stay recorded.
    server.set_fault("/storage/mpu/" + content.sha256, {.status = 500, .times = 3, .when_query = "n=3"});
    auto first = upload_file(context(), "w1", "d1", "big.bin", content, std::nullopt);
    EXPECT_EQ(error_of(first), SyncError::failed(R"(storage 500 {"etag":"etag-3"})"));
    // Three tries have two pauses between them; after the last refusal there is none.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
    auto pending = load_pending_uploads(root / ".weftlane");
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[content.sha256].parts, (std::map<std::uint32_t, std::string>{{1, "etag-1"}, {2, "etag-2"}}));

    // The next one: no create, part 3 refused twice then taken, and the completion of all three.
    server.clear_requests();
    waits.clear();
    current.clear();
    server.set_fault("/storage/mpu/" + content.sha256, {.status = 500, .times = 2, .when_query = "n=3"});
    auto second = upload_file(context(), "w1", "d1", "big.bin", content, "f9");
    ASSERT_TRUE(second) << second.error().text;
    std::vector<std::string> queries;
    for (auto& s : storage_requests()) queries.push_back(s.query);
    const std::string id = pending[content.sha256].upload_id;
    EXPECT_EQ(queries, (std::vector<std::string>{"mpu=part&uploadId=" + id + "&n=3", "mpu=part&uploadId=" + id + "&n=3",
                                                 "mpu=part&uploadId=" + id + "&n=3", "mpu=complete&uploadId=" + id}));
    // The completion names all three parts, so the etags of the first two must come from the saved
    // record.
    EXPECT_EQ(json::parse(storage_requests().back().body)["parts"].size(), 3u);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
    // Two of three parts are done at the start, hence 66 at once.
    EXPECT_EQ(current, (std::vector<std::string>{"big.bin 66%", "<none>"}));
    EXPECT_TRUE(load_pending_uploads(root / ".weftlane").empty());
    // The id given as the last argument travels with the registration; without one the field is
    // left out, as the multipart test above shows.
    EXPECT_EQ(api.model().registrations.back()["entry_id"], "f9");
}

TEST_F(SyncApi, ExpiryAndStoragesWithoutMultipart) {
    // One byte more than 16 MiB, the smallest size that goes in parts: two full ones and one of a
    // single byte.
    auto content = content_of(file_of(16'777'217));
    // The storage address now has a query already, so the client's own parameters must be joined
    // with "&" instead of a second "?".
    api.with([](fakes::FakeSyncModel& m) { m.resumable_query = "bucket=b"; });
    // Without a number of times the fault stays until clear_faults, so a retry would meet it again
    // and show up in the count of requests.
    server.set_fault("/storage/mpu/" + content.sha256, {.status = 409, .when_query = "n=1"});
    EXPECT_EQ(error_of(upload_file(context(), "w1", "d1", "x.pdf", content, std::nullopt)),
              SyncError::failed("the upload expired; it starts again"));
    auto tries = storage_requests();
    ASSERT_EQ(tries.size(), 2u);  // create, one part: a 409 is not retried
    EXPECT_EQ(tries[0].query, "bucket=b&mpu=create");
    EXPECT_EQ(tries[0].header("content-type"), "application/pdf");
    // The record has to go with the expired upload; if it stayed, the next try would resume an
    // upload the storage no longer knows.
    EXPECT_TRUE(load_pending_uploads(root / ".weftlane").empty());
    server.clear_faults();

    // A storage that refuses multipart: one PUT of the whole content to upload_url.
    server.clear_requests();
    api.with([](fakes::FakeSyncModel& m) { m.multipart = false; });
    ASSERT_TRUE(upload_file(context(), "w1", "d1", "x.pdf", content, std::nullopt));
    auto puts = storage_requests();
    // The first request is the refused create, the second the PUT.
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[1].path, "/storage/put/" + content.sha256);
    EXPECT_EQ(puts[1].body_size, 16'777'217u);
    EXPECT_EQ(puts[1].header("content-type"), "");
    EXPECT_TRUE(load_pending_uploads(root / ".weftlane").empty());

    // The same content again is skipped: announced and registered only.
    server.clear_requests();
    ASSERT_TRUE(upload_file(context(), "w1", "d1", "copy.pdf", content, std::nullopt));
    EXPECT_TRUE(storage_requests().empty());
}

TEST_F(SyncApi, ContentThePlatformHoldsAlreadyEndsItsPendingUpload) {
    // As a crash leaves it after the completion went out and before its record was written.
    auto content = content_of(file_of(1000));
    // The blob is put straight into the model, so the announcement finds the content present
    // although this client has a record of an unfinished upload.
    api.with([&](fakes::FakeSyncModel& m) { m.blobs[content.sha256] = {content.size, {}}; });
    const std::string other(64, 'e');
    save_pending_upload(root / ".weftlane", content.sha256, Partial{"mpu-1", {{1, "etag-1"}}});
    save_pending_upload(root / ".weftlane", other, Partial{"mpu-2", {{1, "etag-1"}}});

    ASSERT_TRUE(upload_file(context(), "w1", "d1", "copy.bin", content, std::nullopt));
    EXPECT_TRUE(storage_requests().empty());
    // Only the record with the hash of this content is removed; the unrelated one must survive
    // with its parts, or its upload would begin again. Both sides are compared in their written
    // form.
    EXPECT_EQ(write_pending_uploads(load_pending_uploads(root / ".weftlane")),
              write_pending_uploads({{other, Partial{"mpu-2", {{1, "etag-1"}}}}}));
}

TEST_F(SyncApi, SixteenMebibytesGoAsOnePutAndBadAddressesAreRefused) {
    // Exactly 16 MiB is the largest size still sent in one piece.
    auto content = content_of(file_of(16'777'216));
    ASSERT_TRUE(upload_file(context(), "w1", "d1", "exact.bin", content, std::nullopt));
    EXPECT_EQ(api.model().announcements.at(0)["resumable"], false);
    auto puts = storage_requests();
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].method, "PUT");
    EXPECT_EQ(puts[0].body_sha256, content.sha256);
    EXPECT_EQ(puts[0].header("authorization"), "");

    auto small = content_of(file_of(5, "s.txt"));
    // The value is the text "true" and not a boolean, so it does not count as permission to skip.
    // With no address either, the upload has to fail instead of registering content that was not
    // sent.
    server.set_fault("/api/files/upload", {.body = R"({"skip":"true"})", .times = 1});
    EXPECT_EQ(error_of(upload_file(context(), "w1", "d1", "s.txt", small, std::nullopt)),
              SyncError::failed("no upload link"));
    // The address comes from a reply, and libcurl can handle more than web addresses, so the
    // scheme is checked before anything is sent there.
    server.set_fault("/api/files/upload", {.body = R"({"upload_url":"file:///etc/passwd"})", .times = 1});
    EXPECT_EQ(error_of(upload_file(context(), "w1", "d1", "s.txt", small, std::nullopt)),
              SyncError::failed("the storage address is not https"));
    // The fault holds for one request, so a second try would have succeeded: the error shows that
    // a single PUT is not repeated.
    server.set_fault("/storage/put/" + small.sha256, {.status = 507, .times = 1});
    EXPECT_EQ(error_of(upload_file(context(), "w1", "d1", "s.txt", small, std::nullopt)), SyncError::failed("storage 507"));
    // A redirect from the storage is not followed, so nothing was stored: not registered.
    // (The fake stored the refused content all the same; a new one shows the redirect.)
    auto other = content_of(file_of(6, "t.txt"));
    server.set_fault("/storage/put/" + other.sha256, {.status = 307, .times = 1});
    EXPECT_EQ(error_of(upload_file(context(), "w1", "d1", "t.txt", other, std::nullopt)), SyncError::failed("storage 307"));
    // That one is exact.bin; none of the failed uploads got as far as registering.
    EXPECT_EQ(api.model().registrations.size(), 1u);
}

TEST_F(SyncApi, AFileChangedAfterItWasReadIsNotRegistered) {
    const auto p = file_of(1000, "edit.txt");
    auto content = content_of(p);
    // The stream is a temporary and closes at the end of the statement, so the added bytes are in
    // the file before the upload starts. The first 1000 bytes stay the same, so the announced
    // content could still be sent in full, and the change has to be noticed all the same.
    std::ofstream(p, std::ios::app) << "more";
    EXPECT_EQ(error_of(upload_file(context(), "w1", "d1", "edit.txt", content, std::nullopt)),
              SyncError::failed("the file changed while it was sent"));
    EXPECT_TRUE(api.model().registrations.empty());
}

// A file cut short while its parts go out cannot give the parts that were announced: that is
// a changed file, which the pass waits out, not a storage that is out of reach.
TEST_F(SyncApi, AFileCutShortDuringAMultipartUploadIsAChangeNotAnOutage) {
    const auto p = file_of(20'000'000);
    auto content = content_of(p);
    // Holding back the reply to part 1 gives the thread below time to cut the file before the
    // later parts are read.
    server.set_fault("/storage/mpu/" + content.sha256, {.delay = std::chrono::milliseconds(800), .times = 1,
                                                        .when_query = "n=1"});
    std::thread cut([&] {
        // Waits until part 1 has arrived, so the upload is under way when the file shrinks. If
        // that never happens, the wait ends after 20 seconds, the file stays whole and the test
        // fails on the expected error instead of hanging.
        if (server.wait_for([](const auto& r) { return r.param("n") == "1"; }, std::chrono::seconds(20)))
            fs::resize_file(p, 1000);
    });
    auto r = upload_file(context(), "w1", "d1", "big.bin", content, std::nullopt);
    // The thread uses variables of this test, and destroying a thread that was not joined ends the
    // program, so this comes before the checks.
    cut.join();
    EXPECT_EQ(error_of(r), SyncError::failed("the file changed while it was sent"));
    EXPECT_TRUE(waits.empty());  // nothing was tried again
    // Part 3 lies far behind the new end at 1000 bytes; a record of it would let a later run
    // complete the upload with content nobody read.
    EXPECT_FALSE(load_pending_uploads(root / ".weftlane")[content.sha256].parts.contains(3));
    for (auto& s : storage_requests()) EXPECT_NE(s.param("mpu"), "complete");
    EXPECT_TRUE(api.model().registrations.empty());
}

TEST_F(SyncApi, MultipartStartAndPartRepliesThatSayNothing) {
    auto content = content_of(file_of(16'777'217));
    const std::string mpu = "/storage/mpu/" + content.sha256;
    // Without an id there is nothing to resume, so no record may be written, not even an empty
    // file.
    server.set_fault(mpu, {.body = "{}", .times = 1, .when_query = "mpu=create"});
    EXPECT_EQ(error_of(upload_file(context(), "w1", "d1", "x", content, std::nullopt)), SyncError::failed("no upload id"));
    EXPECT_FALSE(fs::exists(root / ".weftlane" / "uploads.json"));

    // The etag is a number here, and only a text is accepted. The part then counts as not sent, as
    // the completion needs its etag.
    server.set_fault(mpu, {.body = R"({"etag":7})", .times = 1, .when_query = "n=2"});
    EXPECT_EQ(error_of(upload_file(context(), "w1", "d1", "x", content, std::nullopt)), SyncError::failed("no etag"));
    auto pending = load_pending_uploads(root / ".weftlane");
    EXPECT_EQ(pending[content.sha256].parts.size(), 1u);  // part 1 stays; part 2 goes again

    // A storage that refuses multipart at the start and names no single address.
    server.set_fault(mpu, {.status = 405, .times = 1});
    // The record of part 1 would make the next upload resume at part 2. Removing it forces a new
    // create, which the refusal set above is meant for.
    fs::remove(root / ".weftlane" / "uploads.json");
    server.set_fault("/api/files/upload",
                     {.body = R"({"resumable_url":")" + server.url() + mpu + R"("})", .times = 1});
    EXPECT_EQ(error_of(upload_file(context(), "w1", "d1", "x", content, std::nullopt)), SyncError::failed("no upload link"));
}

// A reply that breaks off before its end is no answer, whichever request it belongs to; only a
// reply longer than any reply may be is a failure of its own, which no later try mends.
TEST_F(SyncApi, AReplyCutShortIsOfflineAndAnOversizedOneFails) {
    // Three parts, of which the last is one byte. The rows below share this content and the upload
    // record, so what one run leaves behind is where the next begins.
    auto content = content_of(file_of(16'777'217));
    const std::string mpu = "/storage/mpu/" + content.sha256;
    struct Case {
        std::string what, path;
        fakes::Fault fault;
    };
    // The order matters. The first two runs end before a part is sent, the third stores part 1 and
    // stops at part 2, and the fourth sends the rest and reaches the registration. Each fault
    // holds once, so a retry within the same call would succeed; the offline result shows that
    // there is none.
    const Case cases[] = {
        {"announcement", "/api/files/upload", {.short_body = 3, .times = 1, .when_method = "POST"}},
        {"multipart start", mpu, {.short_body = 3, .times = 1, .when_query = "mpu=create"}},
        {"a part", mpu, {.short_body = 3, .times = 1, .when_query = "n=2"}},
        // (The parts go on from part 2: the content is stored, and then registered.)
        {"registration", "/api/files/upload", {.short_body = 3, .times = 1, .when_method = "PUT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.set_fault(c.path, c.fault);
        EXPECT_EQ(error_of(upload_file(context(), "w1", "d1", "x", content, std::nullopt)), SyncError::offline());
        server.clear_faults();
    }
    // The platform carried out that registration although the client heard offline, so offline
    // does not mean that nothing happened on the other side.
    EXPECT_EQ(api.model().registrations.size(), 1u);  // only the registration whose reply was cut
    server.set_fault("/api/sync/file", {.short_body = 1, .times = 1});
    EXPECT_EQ(error_of(post_json(context(), "/api/sync/file", json{{"op", "place"}})), SyncError::offline());

    server.route("POST", "/huge", [](const httplib::Request&, httplib::Response& res) {
        // One byte more than 64 MiB, made in pieces of at most 64 KiB. JSON allows blanks before a
        // value, so nothing is wrong with the text as far as it goes and the length is what ends
        // the reading.
        res.set_content_provider((std::size_t{64} << 20) + 1, "application/json",
                                 [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                     // The piece is never longer than what is still due, so the
                                     // body matches its announced length to the byte.
                                     const std::string spaces(std::min<std::size_t>(length, 1 << 16), ' ');
                                     return sink.write(spaces.data(), spaces.size());
                                 });
    });
    EXPECT_EQ(error_of(post_json(context(), "/huge", json::object())),
              SyncError::failed("Failed to read JSON: the reply is larger than 64 MiB"));
}
