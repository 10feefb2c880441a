#pragma once
// The platform's sync API on a FakePlatform: a model of the user, workspaces, flows, files
// and items that a test sets up and reads back, served on the platform's request log and
// faults (set_fault on "/api/sync/state", "/storage/put/<sha>", "/storage/mpu/<sha>" ...).
//
//   fakes::FakePlatform server;
//   fakes::FakeSyncApi api(server);          // before or after start()
//   api.with([](auto& m) { m.workspaces.push_back({.id = "w1", .name = "Team"}); });
//   ... the client syncs ...
//   auto m = api.model();                    // files, uploads and the calls as they ended up
//
// Serves: GET /api/sync/state; POST /api/sync/file (a move, rename or place changes the
// file in the model); POST /api/files/upload (announce) and
// PUT /api/files/upload (register); the storage addresses it hands out (PUT of the whole
// content; mpu=create, mpu=part, mpu=complete); GET /api/files/<id>. Keyed requests without
// "Bearer " + key get 401.
#include "fakes/fake_platform.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fakes {

// The lower-case hex SHA-256 of bytes, as the sync API names contents.
std::string sha256_hex(std::string_view bytes);

struct FakeFlow {
    std::string id;
    std::string name;
    bool pinned = false;
};

struct FakeWorkspace {
    std::string id;
    std::string name;
    std::optional<std::string> folder{};
    std::vector<FakeFlow> flows{};
};

struct FakeItem {
    std::string id;
    std::string title;
    std::string flow;
};

struct FakeHome {
    std::string flow;
    std::string item;
    std::string title;
};

struct FakeFile {
    std::string id;
    std::string workspace;  // the id of the workspace that lists it
    std::string name;
    std::string version = "v1";
    std::string content{};
    // Served instead of `content`: this many bytes of a fixed pattern, made as they are sent
    // (the benchmarks' gigabyte). The state then reports `sha` as set, unchecked.
    std::optional<std::uint64_t> generated_bytes{};
    std::string sha{};  // "" means the SHA-256 of `content`
    std::vector<std::string> flows{};
    std::string updated_at = "2024-05-01T10:00:00Z";
    std::vector<FakeItem> items{};
    std::optional<FakeHome> home{};
};

// What the storage holds for one content.
struct FakeBlob {
    std::uint64_t size = 0;
    std::string content;  // empty when larger than the keep limit
};

// One multipart upload the storage has begun.
struct FakeMultipart {
    std::string sha;  // of the announcement that handed out the address
    std::map<std::uint32_t, std::string> parts;  // number -> bytes
    std::map<std::uint32_t, std::uint64_t> part_sizes;
    bool completed = false;
};

struct FakeSyncModel {
    std::string key = "sync-key";
    std::string user_id = "u1";
    std::optional<std::string> user_name = "Test User";
    std::string unfiled = "Unfiled";
    std::vector<FakeWorkspace> workspaces;
    std::vector<FakeFile> files;

    // The storage: whether it takes multipart uploads, and a query its resumable addresses
    // already carry ("" for none).
    bool multipart = true;
    std::string resumable_query;
    std::map<std::string, FakeBlob> blobs;              // by SHA-256 of the content
    std::map<std::string, FakeMultipart> multiparts;    // by upload id

    // What the client sent, in order.
    std::vector<nlohmann::json> file_ops;       // POST /api/sync/file
    std::vector<nlohmann::json> announcements;  // POST /api/files/upload
    std::vector<nlohmann::json> registrations;  // PUT /api/files/upload
};

class FakeSyncApi {
public:
    explicit FakeSyncApi(FakePlatform& platform);
    FakeSyncApi(const FakeSyncApi&) = delete;
    FakeSyncApi& operator=(const FakeSyncApi&) = delete;

    void with(const std::function<void(FakeSyncModel&)>& change);
    FakeSyncModel model() const;
    // The reply GET /api/sync/state gives now.
    std::string state_json() const;
    // Called with the model, under the API's lock, after each request that changed it (a
    // file operation, a registration, stored content): where a program keeps it on disk.
    void on_change(std::function<void(FakeSyncModel&)> changed);

private:
    void serve(const std::string& what, const httplib::Request& req, httplib::Response& res);
    std::string make_state_json() const;  // under mu_
    FakeFile* file_by_id(const std::string& id);  // under mu_

    FakePlatform& platform_;
    mutable std::mutex mu_;
    FakeSyncModel model_;
    std::function<void(FakeSyncModel&)> changed_;
    // The state reply until the model changes: a benchmark's folder of 100k files would
    // otherwise time the fake's JSON writer along with the client.
    mutable std::optional<std::string> state_cache_;
    // Positions of the files by id, checked at each use (downloads of a large folder).
    std::unordered_map<std::string, std::size_t> file_index_;
    int next_id_ = 1;
};

// Byte `i` of a generated content.
inline char generated_byte(std::uint64_t i) { return static_cast<char>((i * 131 + (i >> 12)) & 0xFF); }

}  // namespace fakes
