/*
 * Plays the sync service over HTTP from one in-memory model. The constructor routes each address
 * to serve, which checks the key where one is needed, then reads or changes the model under mu_
 * and replies. An upload runs in order: announce gives storage addresses, the storage keeps the
 * bytes by hash, and register turns a stored hash into a file's new version. The state reply is
 * cached, so code that changes what it shows must reset state_cache_; tests make their changes
 * through with, which does so.
 */
#include "fakes/fake_sync_api.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace fakes {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;


void reply_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void reply_text(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain");
}

// Parses without exceptions, so malformed text comes back as discarded. Arrays and plain values
// are refused too, because the callers look fields up by key.
std::optional<json> json_body(const httplib::Request& req) {
    json v = json::parse(req.body, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    return v;
}

std::string item_title(const FakeSyncModel& m, const std::string& id) {
    for (const auto& f : m.files)
        for (const auto& i : f.items)
            if (i.id == id) return i.title;
    return id;
}

// What the platform does with a file operation: the file's place or name changes, as a
// later state reply then shows it.
void apply_file_op(FakeSyncModel& m, const json& op) {
    auto file = std::ranges::find(m.files, op.value("entry", ""), &FakeFile::id);
    if (file == m.files.end()) return;
    const std::string what = op.value("op", "");
    // Adds a flow, and an item within it, at most once. Without a flow nothing is added, even if
    // an item is given.
    auto add_place = [&](const std::string& flow, const std::string& item) {
        if (flow.empty()) return;
        if (std::ranges::find(file->flows, flow) == file->flows.end()) file->flows.push_back(flow);
        if (!item.empty() && std::ranges::find(file->items, item, &FakeItem::id) == file->items.end())
            file->items.push_back({item, item_title(m, item), flow});
    };
    if (what == "rename") {
        file->name = op.value("name", file->name);
    } else if (what == "place") {
        add_place(op.value("flow", ""), op.value("item", ""));
    } else if (what == "move") {
        const std::string from = op.value("from", ""), from_item = op.value("from_item", "");
        std::erase(file->flows, from);
        // Leaving a flow also drops the items placed under it: a move from flow a removes a's
        // items as well as from_item, whichever flow that one sits in.
        std::erase_if(file->items, [&](const FakeItem& i) { return i.id == from_item || i.flow == from; });
        const std::string to = op.value("to", ""), to_item = op.value("to_item", "");
        add_place(to, to_item);
        if (file->home) file->home = FakeHome{to, to_item, to_item.empty() ? "" : item_title(m, to_item)};
    }
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

FakeSyncApi::FakeSyncApi(FakePlatform& platform) : platform_(platform) {
    // The handlers keep this pointer, so the API object must outlive the platform's use of its
    // routes. what is copied into each handler and selects the branch in serve.
    auto on = [this](std::string method, std::string pattern, std::string what) {
        platform_.route(std::move(method), std::move(pattern),
                        [this, what](const httplib::Request& req, httplib::Response& res) { serve(what, req, res); });
    };
    on("GET", "/api/sync/state", "state");
    on("POST", "/api/sync/file", "file_op");
    on("POST", "/api/files/upload", "announce");
    on("PUT", "/api/files/upload", "register");
    on("GET", "/api/files/(.+)", "download");
    on("PUT", "/storage/put/([0-9a-f]+)", "put");
    on("*", "/storage/mpu/([0-9a-f]+)", "mpu");
}

// change runs with mu_ held. Calling model, state_json or with from inside it would deadlock, as
// the mutex is not recursive.
void FakeSyncApi::with(const std::function<void(FakeSyncModel&)>& change) {
    std::lock_guard lock(mu_);
    state_cache_.reset();
    change(model_);
}

FakeSyncModel FakeSyncApi::model() const {
    std::lock_guard lock(mu_);
    return model_;
}

void FakeSyncApi::on_change(std::function<void(FakeSyncModel&)> changed) {
    std::lock_guard lock(mu_);
    changed_ = std::move(changed);
}

std::string FakeSyncApi::state_json() const {
    std::lock_guard lock(mu_);
    if (!state_cache_) state_cache_ = make_state_json();
    return *state_cache_;
}

std::string FakeSyncApi::make_state_json() const {
    ordered_json user{{"id", model_.user_id}};
    user["name"] = model_.user_name ? ordered_json(*model_.user_name) : ordered_json(nullptr);
    ordered_json workspaces = ordered_json::array();
    for (const auto& w : model_.workspaces) {
        ordered_json flows = ordered_json::array();
        for (const auto& f : w.flows) flows.push_back({{"id", f.id}, {"name", f.name}, {"pinned", f.pinned}});
        ordered_json files = ordered_json::array();
        // Files are stored in one list and picked out per workspace, so a file whose workspace id
        // matches none does not show up in the reply.
        for (const auto& f : model_.files) {
            if (f.workspace != w.id) continue;
            ordered_json items = ordered_json::array();
            for (const auto& i : f.items) items.push_back({{"id", i.id}, {"title", i.title}, {"flow", i.flow}});
            // The hash is worked out here when sha is empty, and the size comes from
            // generated_bytes when set, so a gigabyte file needs no content in memory.
            ordered_json file{{"id", f.id},
                              {"name", f.name},
                              {"version", f.version},
                              {"sha", f.sha.empty() ? sha256_hex(f.content) : f.sha},
                              {"bytes", f.generated_bytes ? *f.generated_bytes : f.content.size()},
                              {"flows", f.flows},
                              {"updated_at", f.updated_at},
                              {"items", items}};
            file["home"] = f.home ? ordered_json{{"flow", f.home->flow}, {"item", f.home->item}, {"title", f.home->title}}
                                  : ordered_json(nullptr);
            files.push_back(std::move(file));
        }
        ordered_json ws{{"id", w.id}, {"name", w.name}};
        ws["folder"] = w.folder ? ordered_json(*w.folder) : ordered_json(nullptr);
        ws["flows"] = std::move(flows);
        ws["files"] = std::move(files);
        workspaces.push_back(std::move(ws));
    }
    return ordered_json{{"user", user}, {"unfiled", model_.unfiled}, {"workspaces", workspaces}}.dump();
}

// Looks up through file_index_, which may be out of date. The returned pointer goes into
// model_.files and is good only until that vector changes.
FakeFile* FakeSyncApi::file_by_id(const std::string& id) {
    auto at = [&]() -> FakeFile* {
        auto it = file_index_.find(id);
        // A remembered position counts only if it is within the list and still holds this id.
        // After files [a, b] lose a, b's old position 1 fails the range check and the rebuild
        // finds it at 0.
        if (it == file_index_.end() || it->second >= model_.files.size() || model_.files[it->second].id != id)
            return nullptr;
        return &model_.files[it->second];
    };
    if (FakeFile* f = at()) return f;
    // The tests change the files as they like: a miss rebuilds the index and looks again.
    file_index_.clear();
    for (std::size_t i = 0; i < model_.files.size(); ++i) file_index_.try_emplace(model_.files[i].id, i);
    return at();
}

void FakeSyncApi::serve(const std::string& what, const httplib::Request& req, httplib::Response& res) {
    // The storage addresses are used without the key; the client gets them from the reply to a
    // keyed announce.
    const bool keyed = !what.starts_with("put") && what != "mpu";
    if (keyed) {
        // This lock must end before the state branch, since state_json takes mu_ itself.
        std::lock_guard lock(mu_);
        if (req.get_header_value("Authorization") != "Bearer " + model_.key) {
            reply_text(res, 401, "unauthorized");
            return;
        }
    }
    if (what == "state") {
        res.set_content(state_json(), "application/json");
        return;
    }

    // Declared before changed, so it is released after changed's destructor: the callback runs
    // with mu_ still held, on each return below except a download's, refusals included.
    std::unique_lock lock(mu_);
    // Downloads change nothing; every other request below may have.
    struct Changed {
        FakeSyncApi& api;
        bool read_only;
        ~Changed() {
            if (!read_only && api.changed_) api.changed_(api.model_);
        }
    } changed{*this, what == "download"};
    if (what == "file_op") {
        auto body = json_body(req);
        if (!body) return reply_text(res, 400, "bad body");
        model_.file_ops.push_back(*body);
        state_cache_.reset();
        apply_file_op(model_, *body);
        return reply_json(res, 200, json::object());
    }
    if (what == "announce") {
        auto body = json_body(req);
        // Indexing a non-const object adds a null for an absent key, so a missing sha256 fails
        // is_string and gets 400 instead of an exception.
        if (!body || !(*body)["sha256"].is_string()) return reply_text(res, 400, "bad body");
        model_.announcements.push_back(*body);
        const std::string sha = (*body)["sha256"];
        if (model_.blobs.contains(sha)) return reply_json(res, 200, {{"skip", true}});
        json reply{{"skip", false}, {"upload_url", platform_.url() + "/storage/put/" + sha}};
        if (body->value("resumable", false)) {
            std::string url = platform_.url() + "/storage/mpu/" + sha;
            // With a query of "a=b" the address ends in "?a=b", so the client has to add its own
            // parameters with "&".
            if (!model_.resumable_query.empty()) url += "?" + model_.resumable_query;
            reply["resumable_url"] = url;
        }
        return reply_json(res, 200, reply);
    }
    if (what == "register") {
        auto body = json_body(req);
        if (!body || !(*body)["sha256"].is_string() || !(*body)["name"].is_string())
            return reply_text(res, 400, "bad body");
        model_.registrations.push_back(*body);
        state_cache_.reset();
        const std::string sha = (*body)["sha256"];
        auto blob = model_.blobs.find(sha);
        if (blob == model_.blobs.end()) return reply_text(res, 400, "no content for " + sha);
        FakeFile* file = nullptr;
        if (auto e = body->find("entry_id"); e != body->end() && e->is_string())
            for (auto& f : model_.files)
                if (f.id == e->get<std::string>()) file = &f;
        // Ids and versions the model holds already (a test's "v1") are never handed out: a
        // new version that equals the old one would look like no change at all.
        auto fresh = [&](const char* prefix, auto taken) {
            std::string v;
            do v = prefix + std::to_string(next_id_++);
            while (taken(v));
            return v;
        };
        if (!file) {
            std::string id = fresh("f", [&](const std::string& v) {
                return std::ranges::find(model_.files, v, &FakeFile::id) != model_.files.end();
            });
            // Taken after the list has grown, since growing can move the files and leave older
            // pointers dangling. An entry_id that matched no file also ends up here.
            file = &model_.files.emplace_back();
            file->id = std::move(id);
            file->workspace = body->value("organization_id", "");
        }
        const std::string version = fresh("v", [&](const std::string& v) { return v == file->version; });
        file->name = (*body)["name"];
        file->version = version;
        file->content = blob->second.content;
        // Otherwise downloads would go on serving the generated pattern instead of the new
        // content.
        file->generated_bytes.reset();
        file->sha = sha;
        return reply_json(res, 200, {{"entry_id", file->id}, {"version", {{"id", version}}}});
    }
    if (what == "download") {
        const std::string id = req.matches[1];
        FakeFile* f = file_by_id(id);
        if (!f) return reply_text(res, 404, "no file " + id);
        if (f->generated_bytes) {
            // The provider runs after serve has returned and the lock is gone, so it captures
            // nothing from the model. Each call sends at most 1 MiB and computes bytes from the
            // absolute offset, so the pieces join up whatever their size.
            res.set_content_provider(*f->generated_bytes, "application/octet-stream",
                                     [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         std::string piece(std::min<std::size_t>(length, 1 << 20), '\0');
                                         for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = generated_byte(offset + i);
                                         return sink.write(piece.data(), piece.size());
                                     });
            return;
        }
        res.set_content(f->content, "application/octet-stream");
        return;
    }
    // When present, its size and hash are used in place of those of req.body, which may hold less
    // than was sent.
    const StreamedBody* streamed = current_streamed_body();
    if (what == "put") {
        // Stored under the hash of what arrived, not the one in the address, so a damaged upload
        // does not supply the announced hash and registering that hash gets 400.
        const std::string sha = streamed ? streamed->sha256 : sha256_hex(req.body);
        model_.blobs[sha] = FakeBlob{streamed ? streamed->size : req.body.size(), req.body};
        return reply_json(res, 200, json::object());
    }
    // Multipart, by its `mpu` parameter.
    const std::string op = req.get_param_value("mpu");
    if (!model_.multipart) return reply_text(res, 404, "no multipart here");
    if (op == "create" && req.method == "POST") {
        const std::string id = "mpu-" + std::to_string(next_id_++);
        // The hash from the address is kept for complete, which falls back on it when the parts
        // were too large to keep.
        model_.multiparts[id] = FakeMultipart{req.matches[1], {}, {}, false};
        return reply_json(res, 200, {{"uploadId", id}});
    }
    auto up = model_.multiparts.find(req.get_param_value("uploadId"));
    if (up == model_.multiparts.end() || up->second.completed) return reply_text(res, 409, "no such upload");
    if (op == "part" && req.method == "PUT") {
        const std::uint32_t n = static_cast<std::uint32_t>(std::stoul(req.get_param_value("n")));
        up->second.parts[n] = req.body;
        up->second.part_sizes[n] = streamed ? streamed->size : req.body.size();
        return reply_json(res, 200, {{"etag", "etag-" + std::to_string(n)}});
    }
    if (op == "complete" && req.method == "POST") {
        auto body = json_body(req);
        if (!body || !(*body)["parts"].is_array()) return reply_text(res, 400, "bad body");
        std::string content;
        std::uint64_t size = 0;
        bool kept = true;
        // The client's list decides the order of the content and which parts count. Two parts of 5
        // and 3 bytes make size 8; if the second kept no bytes, kept turns false.
        for (const auto& p : (*body)["parts"]) {
            const auto n = p.value("partNumber", 0u);
            if (!up->second.part_sizes.contains(n) || p.value("etag", "") != "etag-" + std::to_string(n))
                return reply_text(res, 400, "bad part " + std::to_string(n));
            size += up->second.part_sizes[n];
            kept = kept && up->second.parts[n].size() == up->second.part_sizes[n];
            content += up->second.parts[n];
        }
        // Set after the parts have passed, so a refused complete can be tried again on the same
        // upload.
        up->second.completed = true;
        // A content too large to keep is taken to be what was announced.
        const std::string sha = kept ? sha256_hex(content) : up->second.sha;
        model_.blobs[sha] = FakeBlob{size, kept ? std::move(content) : std::string()};
        return reply_json(res, 200, json::object());
    }
    reply_text(res, 400, "bad multipart request");
}

}  // namespace fakes
