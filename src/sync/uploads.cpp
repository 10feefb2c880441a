#include "sync/uploads.h"

#include "base/atomic_file.h"
#include "base/json_text.h"
#include "base/os_error.h"
#include "localstore/hash.h"
#include "localstore/store.h"
#include "platform/cloud_files.h"
#include "sync/mime.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace wl::sync {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::int64_t mtime_ns_of(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Whether the file's size and time of change are still those it had when it was hashed.
bool as_hashed(const struct stat& st, const UploadContent& content) {
    return static_cast<std::uint64_t>(st.st_size) == content.size && mtime_ns_of(st) == content.mtime_ns;
}

// Whether the file still is what was hashed.
bool unchanged_since(const UploadContent& content) {
    struct stat st{};
    return ::fstat(content.fd.get(), &st) == 0 && as_hashed(st, content);
}

}  // namespace

std::expected<UploadContent, std::string> open_upload_content(const fs::path& file) {
    UploadContent c;
    // An online-only placeholder holds no content here: its zeros must never reach the platform.
    auto opened = platform::cf::open_for_reading(file);
    if (!opened) return std::unexpected(opened.error());
    c.fd = std::move(*opened);
    struct stat st{};
    if (::fstat(c.fd.get(), &st) != 0) return std::unexpected(base::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    c.size = static_cast<std::uint64_t>(st.st_size);
    c.mtime_ns = mtime_ns_of(st);

    localstore::Sha256Stream hash;
    std::vector<char> buffer(1 << 20);
    std::uint64_t done = 0;
    while (done < c.size) {
        const ssize_t got = ::pread(c.fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(base::os_error_text(errno));
        if (got == 0) break;
        hash.add({buffer.data(), static_cast<std::size_t>(got)});
        done += static_cast<std::uint64_t>(got);
    }
    c.sha256 = hash.hex();
    // A file written while it was hashed would be sent with a digest of neither version.
    if (done != c.size || !unchanged_since(c)) return std::unexpected(std::string(kChangedWhileRead));
    return c;
}

bool changed_since_read(const fs::path& file, const UploadContent& content) {
    struct stat st{};
    return ::stat(file.c_str(), &st) != 0 || !as_hashed(st, content);
}

SyncError map_storage_result(const HttpOutcome& failed) {
    if (!failed) return SyncError::offline();
    const std::string body = base::valid_utf8(failed->body);
    std::size_t i = 0;
    for (std::size_t seen = 0; i < body.size() && seen < 120; ++seen) {
        ++i;
        while (i < body.size() && (static_cast<unsigned char>(body[i]) & 0xC0) == 0x80) ++i;
    }
    return SyncError::failed("storage " + std::to_string(failed->status) + " " + body.substr(0, i));
}

json multipart_parts_json(const std::map<std::uint32_t, std::string>& parts) {
    json list = json::array();
    for (const auto& [n, etag] : parts) list.push_back({{"etag", etag}, {"partNumber", n}});
    return list;
}

// --- uploads.json ---------------------------------------------------------------------------

namespace {

// The decimal form of an unsigned 32-bit number and nothing else: "01" would be a second
// spelling of part 1, and of two spellings one would win by the order of the text or of
// a map, neither of which says which ETag the storage last accepted.
std::optional<std::uint32_t> part_number(std::string_view key) {
    if (key.empty() || key.front() < '0' || key.front() > '9' || (key.size() > 1 && key.front() == '0'))
        return std::nullopt;
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
    if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return n;
}

// Reads the file as it streams past rather than through a JSON value: a digest or a part
// given twice counts with its later value, which only the order of the text tells, and a
// value that is bad refuses the file even when a later one would have replaced it. Members
// of an entry other than its two are skipped unlooked-at, duplicates and nesting included,
// so that a field added by a later version costs no pending upload.
class PendingUploadsReader : public nlohmann::json_sax<json> {
public:
    std::map<std::string, Partial> uploads;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t& v) override {
        if (skipping()) return true;
        if (level_ == Level::entry && field_ == Field::upload_id) {
            partial_.upload_id = std::move(v);
            return true;
        }
        if (level_ == Level::parts) {
            partial_.parts.insert_or_assign(part_, std::move(v));
            return true;
        }
        return scalar();
    }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override {
        if (skipping() || (level_ == Level::entry && field_ == Field::other)) return skip_into();
        switch (level_) {
            case Level::before: level_ = Level::top; return true;
            case Level::top:
                level_ = Level::entry;
                partial_ = {};
                has_id_ = has_parts_ = false;
                return true;
            case Level::entry:
                if (field_ != Field::parts) return false;
                level_ = Level::parts;
                return true;
            default: return false;
        }
    }
    bool key(string_t& k) override {
        if (skipping()) return true;
        switch (level_) {
            case Level::top: digest_ = std::move(k); return true;
            case Level::entry:
                // A field given twice would leave it to chance which of its values was meant.
                if (k == "upload_id") field_ = std::exchange(has_id_, true) ? Field::twice : Field::upload_id;
                else if (k == "parts") field_ = std::exchange(has_parts_, true) ? Field::twice : Field::parts;
                else field_ = Field::other;
                return field_ != Field::twice;
            case Level::parts: {
                auto n = part_number(k);
                if (!n) return false;
                part_ = *n;
                return true;
            }
            default: return false;
        }
    }
    bool end_object() override {
        if (skipping()) return skip_out();
        switch (level_) {
            case Level::top: level_ = Level::done; return true;
            case Level::entry:
                if (!has_id_ || !has_parts_) return false;
                uploads.insert_or_assign(digest_, std::move(partial_));
                level_ = Level::top;
                return true;
            case Level::parts: level_ = Level::entry; return true;
            default: return false;
        }
    }
    bool start_array(std::size_t) override {
        if (skipping() || (level_ == Level::entry && field_ == Field::other)) return skip_into();
        return false;
    }
    bool end_array() override { return skip_out(); }  // only a skipped member holds an array
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Level { before, top, entry, parts, done };
    enum class Field { upload_id, parts, other, twice };

    bool skipping() const { return skip_depth_ > 0; }
    bool skip_into() {
        ++skip_depth_;
        return true;
    }
    bool skip_out() {
        --skip_depth_;
        return true;
    }
    // A number, boolean or null: only a skipped member may hold one.
    bool scalar() const { return skipping() || (level_ == Level::entry && field_ == Field::other); }

    Level level_ = Level::before;
    Field field_ = Field::other;
    std::size_t skip_depth_ = 0;
    std::string digest_;
    Partial partial_;
    bool has_id_ = false, has_parts_ = false;
    std::uint32_t part_ = 0;
};

}  // namespace

std::map<std::string, Partial> parse_pending_uploads(std::string_view text) {
    // The JSON reader would step over a byte-order mark, and take a NUL byte for the end of
    // the text and accept whatever follows it; neither is a form of this file.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return {};
    PendingUploadsReader reader;
    try {
        if (!json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true)) return {};
    } catch (const json::exception&) {
        return {};
    }
    return std::move(reader.uploads);
}

std::string write_pending_uploads(const std::map<std::string, Partial>& uploads) {
    // By hand: the part numbers go in numeric order, which no JSON object of the library keeps.
    std::string out = "{";
    for (bool first = true; const auto& [digest, p] : uploads) {
        if (!std::exchange(first, false)) out += ',';
        base::append_json_string(out, digest);
        out += ":{\"upload_id\":";
        base::append_json_string(out, p.upload_id);
        out += ",\"parts\":{";
        for (bool first_part = true; const auto& [n, etag] : p.parts) {
            if (!std::exchange(first_part, false)) out += ',';
            out += '"' + std::to_string(n) + "\":";
            base::append_json_string(out, etag);
        }
        out += "}}";
    }
    out += '}';
    return out;
}

std::map<std::string, Partial> load_pending_uploads(const fs::path& store_folder) {
    if (store_folder.empty()) return {};
    base::UniqueFd fd(::open((store_folder / "uploads.json").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return {};
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return parse_pending_uploads(text);
}

void save_pending_upload(const fs::path& store_folder, const std::string& sha256, const std::optional<Partial>& partial) {
    if (store_folder.empty()) return;
    auto uploads = load_pending_uploads(store_folder);
    if (partial) uploads[sha256] = *partial;
    else uploads.erase(sha256);
    std::error_code ec;
    fs::create_directories(store_folder, ec);
    // Through a temporary: a crash while it is written leaves the parts saved before, so
    // the upload resumes after the last part known to be accepted instead of sending every
    // part again. One small flush per part of 8 MiB is little beside the part.
    base::AtomicWrite how;
    how.before_rename = [] { return localstore::checkpoint("uploads:before-rename"); };
    (void)base::write_file_atomically(store_folder / "uploads.json", write_pending_uploads(uploads), how);
}

// --- the upload -----------------------------------------------------------------------------

namespace {

void wait_for(const RequestContext& context, std::chrono::milliseconds d) {
    if (context.wait) context.wait(d);
    else std::this_thread::sleep_for(d);
}

void show_current(const RequestContext& context, std::optional<std::string> text) {
    if (context.set_current) context.set_current(std::move(text));
}

// A redirect is not followed, so the storage did not take what was sent: no success either.
bool failed_status(const HttpOutcome& o) { return !o || o->status >= 300; }

// A storage reply whose body must be read, but did not arrive whole: the exchange broke off.
bool cut(const HttpOutcome& o) { return o && !o->complete; }

HttpRequest storage_request(std::string method, std::string url) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
}

HttpRequest::FileRange range_of(const UploadContent& content, std::uint64_t offset, std::uint64_t length) {
    return {content.fd.get(), offset, length};
}

const SyncError kExpired = SyncError::failed("the upload expired; it starts again");
constexpr std::string_view kChangedWhileSent = "the file changed while it was sent";

// One thread of its own that runs the jobs given to it one at a time, in the order given;
// leaving the scope runs what is still waiting before it returns, so no job outlives what
// it works on. With no thread to be had the jobs run in place, on the caller's thread: the
// upload is slower then, but it loses nothing.
class OneWorker {
public:
    OneWorker() {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    ~OneWorker() {
        {
            std::lock_guard lock(mu_);
            closing_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }
    OneWorker(const OneWorker&) = delete;
    OneWorker& operator=(const OneWorker&) = delete;

    // The job's result, or what it threw, once it has run.
    template <class F>
    std::future<std::invoke_result_t<F&>> later(F job) {
        auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F&>()>>(std::move(job));
        auto done = task->get_future();
        give([task] { (*task)(); }, false);
        return done;
    }

    // A job that does the work of every job still waiting, which it takes the place of.
    void instead_of_waiting(std::function<void()> job) { give(std::move(job), true); }

private:
    void give(std::function<void()> job, bool replacing) {
        // Started in the constructor or never: this reads a settled value.
        if (!thread_.joinable()) {
            job();
            return;
        }
        {
            std::lock_guard lock(mu_);
            if (replacing) jobs_.clear();
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mu_);
                wake_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool closing_ = false;
    std::thread thread_;
};

// Writes one upload's entry of uploads.json behind the transfer. Each write is flushed, and
// a flush waits behind whatever else the disk is writing, often longer than a part of 8 MiB
// takes on a fast line, so the parts do not wait for it: a state that comes while one is
// being written replaces any state still waiting, since it holds all of their parts. A
// crash costs at most the parts accepted since the last write, which are sent again, as
// they would be after a crash between a part's answer and its write. Leaving the scope
// writes the last state before it returns.
class RecordBehind {
public:
    RecordBehind(const fs::path& store_folder, const std::string& digest) : store_(store_folder), digest_(digest) {}

    // The entry as it stands now; none removes it.
    void put(std::optional<Partial> state) {
        writer_.instead_of_waiting([this, state = std::move(state)] {
            // As on the sync thread, a write that fails is ignored: a lost state only means
            // that its parts go again.
            try {
                save_pending_upload(store_, digest_, state);
            } catch (const std::exception&) {
            }
        });
    }

private:
    const fs::path store_;
    const std::string digest_;
    OneWorker writer_;  // last: joined before what its jobs read is gone
};

// The bytes of one part, all of them: a file that shrank since it was hashed cannot give them.
std::expected<void, std::string> read_part(const UploadContent& content, std::uint64_t offset, std::uint64_t length,
                                           std::string& into) {
    std::expected<void, std::string> result;
    // Read straight into the buffer: zeroing 8 MiB first would be a second pass over it.
    into.resize_and_overwrite(static_cast<std::size_t>(length), [&](char* bytes, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(content.fd.get(), bytes + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                result = std::unexpected(got < 0 ? base::os_error_text(errno) : std::string(kChangedWhileSent));
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        return done;
    });
    return result;
}

// The platform's own client error to the announcement or the registration: it will not take
// this file from this user. Not a refused key (401), nor a request that took too long (408)
// or came among too many (429), which a later try may get through.
std::optional<SyncError> platform_refusal(const HttpOutcome& o) {
    if (!o || o->status < 400 || o->status >= 500 || o->status == 401 || o->status == 408 || o->status == 429)
        return std::nullopt;
    SyncError e = map_http_result(o);
    e.refused = true;
    return e;
}

}  // namespace

SyncResult<void> upload_multipart(const RequestContext& context, std::string_view url, std::string_view sha256,
                                  std::string_view name, const UploadContent& content) {
    if (!storage_url_allowed(context.base, url))
        return std::unexpected(SyncError::failed("the storage address is not https"));
    const std::string digest(sha256);
    const std::string sep = url.find('?') != std::string_view::npos ? "&" : "?";
    const std::string prefix = std::string(url) + sep;

    auto pending = load_pending_uploads(context.store_folder);
    Partial partial;
    if (auto it = pending.find(digest); it != pending.end()) partial = std::move(it->second);

    if (partial.upload_id.empty()) {
        HttpRequest create = storage_request("POST", prefix + "mpu=create");
        create.headers.emplace_back("content-type", mime_type_for_name(name));
        create.send_once = true;
        auto outcome = context.agent.perform(create);
        if (outcome && (outcome->status == 400 || outcome->status == 403 || outcome->status == 404 ||
                        outcome->status == 405))
            return std::unexpected(SyncError::failed("no_mpu"));
        if (failed_status(outcome)) return std::unexpected(map_storage_result(outcome));
        if (cut(outcome)) return std::unexpected(SyncError::offline());
        auto reply = read_json_reply(outcome->body);
        if (!reply) return std::unexpected(SyncError::failed(reply.error()));
        auto id = reply->is_object() ? reply->find("uploadId") : reply->end();
        if (!reply->is_object() || id == reply->end() || !id->is_string())
            return std::unexpected(SyncError::failed("no upload id"));
        partial.upload_id = id->get<std::string>();
        partial.parts.clear();
        save_pending_upload(context.store_folder, digest, partial);
    }

    const std::uint64_t count = content.size / kPartSize + (content.size % kPartSize ? 1 : 0);
    const std::string id_query = "uploadId=" + escape_url_part(partial.upload_id);
    std::vector<std::uint32_t> missing;
    for (std::uint64_t n = 1; n <= count; ++n)
        if (!partial.parts.contains(static_cast<std::uint32_t>(n))) missing.push_back(static_cast<std::uint32_t>(n));
    auto part_range = [&](std::uint32_t n) {
        const std::uint64_t offset = (std::uint64_t{n} - 1) * kPartSize;
        return std::pair{offset, std::min(kPartSize, content.size - offset)};
    };

    RecordBehind record(context.store_folder, digest);
    // Two parts in memory at most: the one being sent and the next one being read. Declared
    // before the reader, which ends first and so never reads into a buffer that is gone.
    std::string buffers[2];
    // The next part is read while the current one is on its way, so that the connection does
    // not stand idle between two parts for the read of 8 MiB.
    OneWorker reader;
    auto read_into = [&](std::size_t i) {
        auto read = reader.later([&content, &into = buffers[i % 2], range = part_range(missing[i])] {
            return read_part(content, range.first, range.second, into);
        });
        // The part after it is asked of the disk once this one is in, so that a file that is
        // not in the cache arrives while two parts are sent, not while one is. A job of its
        // own: the part that is read does not wait for the asking.
        if (i + 1 < missing.size())
            reader.later([&content, after = part_range(missing[i + 1])] {
                ::posix_fadvise(content.fd.get(), static_cast<off_t>(after.first), static_cast<off_t>(after.second),
                                POSIX_FADV_WILLNEED);
            });
        return read;
    };
    // The parts are read in order, once each: the kernel may read further ahead on its own.
    ::posix_fadvise(content.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::future<std::expected<void, std::string>> next;
    if (!missing.empty()) next = read_into(0);
    for (std::size_t i = 0; i < missing.size(); ++i) {
        const std::uint32_t n = missing[i];
        show_current(context, std::string(name) + " " + std::to_string(static_cast<std::uint32_t>((n - 1) * 100 / count)) + "%");
        auto read = next.get();
        if (i + 1 < missing.size()) next = read_into(i + 1);
        if (!read) {
            // The digest announced would not be the digest of what goes out.
            if (!unchanged_since(content)) return std::unexpected(SyncError::failed(std::string(kChangedWhileSent)));
            return std::unexpected(SyncError::failed(read.error()));
        }
        HttpRequest part = storage_request("PUT", prefix + "mpu=part&" + id_query + "&n=" + std::to_string(n));
        part.body = std::move(buffers[i % 2]);
        HttpOutcome outcome;
        for (int attempt = 0;; ++attempt) {
            outcome = context.agent.perform(part);
            if (outcome && outcome->status == 409) {
                record.put(std::nullopt);
                return std::unexpected(kExpired);
            }
            if (!failed_status(outcome)) break;
            if (attempt == 2) return std::unexpected(map_storage_result(outcome));
            wait_for(context, kPartRetryWaits[attempt]);
        }
        buffers[i % 2] = std::move(part.body);
        if (cut(outcome)) return std::unexpected(SyncError::offline());
        auto reply = read_json_reply(outcome->body);
        auto etag = reply && reply->is_object() ? reply->find("etag") : json::iterator{};
        if (!reply || !reply->is_object() || etag == reply->end() || !etag->is_string())
            return std::unexpected(SyncError::failed("no etag"));
        partial.parts[n] = etag->get<std::string>();
        record.put(partial);
    }

    HttpRequest complete = storage_request("POST", prefix + "mpu=complete&" + id_query);
    complete.headers.emplace_back("content-type", "application/json");
    complete.body = json{{"parts", multipart_parts_json(partial.parts)}}.dump();
    complete.send_once = true;
    auto outcome = context.agent.perform(complete);
    show_current(context, std::nullopt);
    if (outcome && outcome->status == 409) {
        record.put(std::nullopt);
        return std::unexpected(kExpired);
    }
    if (failed_status(outcome)) return std::unexpected(map_storage_result(outcome));
    record.put(std::nullopt);
    return {};
}

SyncResult<UploadResult> upload_file(const RequestContext& context, std::string_view organization_id,
                                     std::string_view folder_id, std::string_view name,
                                     const UploadContent& content, const std::optional<std::string>& entry_id) {
    const bool resumable = content.size > kResumableThreshold;
    auto announcement = send_json(context, "POST", "/api/files/upload",
                                  json{{"organization_id", organization_id},
                                       {"sha256", content.sha256},
                                       {"bytes", content.size},
                                       {"resumable", resumable}});
    if (auto refusal = platform_refusal(announcement)) return std::unexpected(*refusal);
    auto announced = platform_json_reply(announcement);
    if (!announced) return std::unexpected(announced.error());
    const json& a = *announced;
    auto member = [&](const char* key) -> const json* {
        if (!a.is_object()) return nullptr;
        auto it = a.find(key);
        return it == a.end() ? nullptr : &*it;
    };

    const json* skip = member("skip");
    if (!(skip && skip->is_boolean() && skip->get<bool>())) {
        bool sent = false;
        const json* resumable_url = member("resumable_url");
        if (resumable_url && resumable_url->is_string() && resumable) {
            auto done = upload_multipart(context, resumable_url->get_ref<const std::string&>(), content.sha256, name,
                                         content);
            if (done) sent = true;
            else if (done.error() != SyncError::failed("no_mpu")) return std::unexpected(done.error());
        }
        if (!sent) {
            const json* upload_url = member("upload_url");
            if (!upload_url || !upload_url->is_string()) return std::unexpected(SyncError::failed("no upload link"));
            const auto& url = upload_url->get_ref<const std::string&>();
            if (!storage_url_allowed(context.base, url))
                return std::unexpected(SyncError::failed("the storage address is not https"));
            HttpRequest put = storage_request("PUT", url);
            put.body_file = range_of(content, 0, content.size);
            auto outcome = context.agent.perform(put);
            if (!outcome) return std::unexpected(SyncError::offline());
            if (outcome->status >= 300)
                return std::unexpected(SyncError::failed("storage " + std::to_string(outcome->status)));
        }
        // The digest announced must be the digest of what went out.
        if (!unchanged_since(content)) return std::unexpected(SyncError::failed(std::string(kChangedWhileSent)));
    } else if (load_pending_uploads(context.store_folder).contains(content.sha256)) {
        // A crash after the completion went out but before the record of it was written
        // leaves the upload pending. The platform holds the content now, and the upload is
        // over: kept, the entry would send its parts to it again the next time this content
        // is sent, only to be told that the upload expired.
        save_pending_upload(context.store_folder, content.sha256, std::nullopt);
    }

    json registration{{"organization_id", organization_id},
                      {"folder_id", folder_id},
                      {"name", name},
                      {"sha256", content.sha256},
                      {"mime", mime_type_for_name(name)}};
    if (entry_id) registration["entry_id"] = *entry_id;
    auto outcome = send_json(context, "PUT", "/api/files/upload", registration);
    if (auto refusal = platform_refusal(outcome)) return std::unexpected(*refusal);
    auto reply = platform_json_reply(outcome);
    if (!reply) return std::unexpected(reply.error());
    const json* entry = nullptr;
    if (reply->is_object())
        if (auto it = reply->find("entry_id"); it != reply->end()) entry = &*it;
    if (!entry || !entry->is_string()) return std::unexpected(SyncError::failed("no entry"));
    UploadResult result{entry->get<std::string>(), std::nullopt};
    if (auto v = reply->find("version"); v != reply->end() && v->is_object())
        if (auto id = v->find("id"); id != v->end() && id->is_string()) result.version = id->get<std::string>();
    return result;
}

}  // namespace wl::sync
