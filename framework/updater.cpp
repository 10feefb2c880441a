/*
 * Finds, fetches, checks and launches an update. Each request goes through one curl wrapper that
 * limits the size and time of an answer and keeps its status code for the caller to judge. The
 * steps are separate calls: check() yields an Update, download() turns it into verified bytes, and
 * install() takes both. The Updater's own state is set once in make() and only read afterwards, so
 * what ties the steps together is the Update and the bytes the caller passes on.
 */
#include "framework/updater.h"

#include <curl/curl.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/os_error.h"

#include "framework/minisign.h"
#include "framework/semver.h"
#include "framework/update_install.h"

namespace fw {

namespace {

struct Fetched {
    long status = 0;
    std::string body;
};

// State shared between get() and the curl write callback. The body pointer refers to the Fetched
// in get(), which must stay in place until the transfer ends.
struct Sink {
    std::string* body;
    std::size_t limit;
    bool too_large = false;
};

// Curl calls this for each piece of the body. A body of exactly the limit is accepted, one byte
// more is not. Returning fewer bytes than were offered makes curl stop with a general write error,
// so the flag is what lets get() name the real cause.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* p) {
    auto* sink = static_cast<Sink*>(p);
    std::size_t n = size * count;
    if (sink->body->size() + n > sink->limit) {
        sink->too_large = true;
        return 0;  // aborts the transfer
    }
    sink->body->append(data, n);
    return n;
}

void curl_ready() {
    // A function-local static is initialized once, even when several threads arrive together, so
    // the global setup is not repeated for later requests.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)ready;
}

// An update host on this machine (a local platform for trying the client) speaks plain http;
// nothing between the two processes can change what it says, and a package still runs only
// when its signature checks. Every other host is reached over https only.
bool loopback_http(const std::string& url) {
    constexpr std::string_view scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) return false;
    std::string_view rest = std::string_view(url).substr(scheme.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    if (host.starts_with("[")) {
        // An IPv6 address holds colons itself, so it is cut after the bracket: "[::1]:8080" gives
        // "[::1]". Without a closing bracket, npos + 1 wraps to 0, the host is empty and nothing
        // matches.
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// One GET, https only (redirects too) except to a host on this machine, bounded in time and
// size.
std::expected<Fetched, std::string> get(const std::string& url, const char* accept, const std::string& user_agent,
                                        const UpdaterSettings& s, std::size_t limit,
                                        std::chrono::milliseconds total) {
    curl_ready();
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected("the HTTP client could not start");
    Fetched out;
    Sink sink{&out.body, limit};
    std::string accept_header = std::string("Accept: ") + accept;
    // Curl keeps only a pointer to this list, so it is freed after the handle is cleaned up.
    curl_slist* headers = curl_slist_append(nullptr, accept_header.c_str());
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // A loopback host may not redirect elsewhere: no redirect is followed from it.
    bool local = loopback_http(url);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, local ? "http" : "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, local ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Keeps curl from using signals for its timeouts, which would affect the whole process when
    // other threads run.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(s.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Curl takes whole seconds: 300000 ms becomes 300. A bound of 500 ms would divide to 0, which
    // switches the stall check off, so it is raised to 1.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(std::max<long long>(1, s.stall_timeout.count() / 1000)));
    if (total.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(total.count()));
    // Refuses at once when the server announces too large a size; collect() covers answers whose
    // length is not known beforehand.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limit));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    if (!s.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, s.ca_file.c_str());
    CURLcode rc = curl_easy_perform(curl);
    // An HTTP error such as 404 still counts as a completed transfer, so callers must look at the
    // status themselves. It has to be read before the handle is cleaned up.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    // Tested before the general failure, because a transfer stopped by collect() also ends with an
    // error code.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected("the answer of " + url + " is larger than " + std::to_string(limit) + " bytes");
    if (rc != CURLE_OK)
        return std::unexpected("request to " + url + " failed: " + (error[0] ? std::string(error) : curl_easy_strerror(rc)));
    return out;
}

// A view without a copy; the string must outlive it and stay unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::expected<Updater, std::string> Updater::make(UpdaterSettings settings, std::string app_name,
                                                  std::string current_version,
                                                  std::function<void(int)> end_application, UpdateTarget target) {
    if (settings.endpoints.empty()) return std::unexpected("no update endpoint is configured");
    if (auto key = minisign::read_public_key_base64(settings.pubkey); !key)
        return std::unexpected("the configured update key does not read: " + key.error());
    // check() parses this version again and uses the result without testing it, so it relies on
    // this refusal.
    if (!parse_semver(current_version))
        return std::unexpected("the running version \"" + current_version + "\" is not a semantic version");
    Updater u;
    u.settings_ = std::move(settings);
    u.app_name_ = std::move(app_name);
    u.current_version_ = std::move(current_version);
    u.end_application_ = std::move(end_application);
    u.target_ = std::move(target);
    return u;
}

std::vector<std::string> Updater::platform_keys() const {
    // With the default target the keys are "linux-x86_64-tgz", then "linux-x86_64".
    std::string base = target_.os + "-" + target_.arch;
    return {base + "-" + target_.bundle_type, base};
}

std::string Updater::endpoint_url(const std::string& endpoint) const {
    return fill_endpoint(endpoint, {{"current_version", current_version_},
                                    {"target", target_.target},
                                    {"arch", target_.arch},
                                    {"bundle_type", target_.bundle_type}});
}

std::expected<std::optional<Update>, std::string> Updater::check() const {
    std::string agent = app_name_ + "/" + current_version_;
    std::string last_error;
    // The endpoints are tried in order; the first that answers decides.
    for (const auto& endpoint : settings_.endpoints) {
        std::string url = endpoint_url(endpoint);
        auto answer = get(url, "application/json", agent, settings_, kMaxManifestBytes, settings_.manifest_timeout);
        if (!answer) {
            last_error = answer.error();
            continue;
        }
        // Must precede the range test: 204 lies within 200 to 299, and its empty body would be
        // taken for a manifest.
        if (answer->status == 204) return std::optional<Update>();
        if (answer->status < 200 || answer->status > 299) {
            last_error = "the update host answered " + url + " with status " + std::to_string(answer->status);
            continue;
        }
        auto manifest = parse_update_manifest(answer->body, platform_keys());
        if (!manifest) {
            last_error = manifest.error();
            continue;
        }
        auto offered = parse_semver(manifest->version);
        auto running = parse_semver(current_version_);
        // An equal or older offer ends the search too: running 0.10.7 and offered 0.10.7 compare
        // as 0, and later endpoints are not asked.
        if (compare_semver(*offered, *running) <= 0) return std::optional<Update>();
        return std::optional<Update>(Update{std::move(*manifest), current_version_});
    }
    // make() refuses an empty endpoint list, and each turn that does not return sets the message,
    // so this holds the last endpoint's failure.
    return std::unexpected(last_error);
}

// The signature comes with the manifest but the key only from the settings, so a host cannot
// supply its own key.
static std::expected<void, std::string> verify_package(const UpdaterSettings& s, const Update& update,
                                                       std::span<const std::uint8_t> package) {
    auto key = minisign::read_public_key_base64(s.pubkey);
    if (!key) return std::unexpected("the configured update key does not read: " + key.error());
    auto sig = minisign::read_signature_base64(update.manifest.signature);
    if (!sig) return std::unexpected("the update's " + sig.error());
    if (auto ok = minisign::verify(*key, *sig, package); !ok)
        return std::unexpected("the update package failed its signature check: " + ok.error());
    return {};
}

std::expected<std::vector<std::uint8_t>, std::string> Updater::download(const Update& update) const {
    std::string agent = app_name_ + "/" + current_version_;
    // No total time limit: a large package on a slow line takes as long as it takes; a
    // stalled one is given up by the stall bound.
    auto answer = get(update.manifest.url, "application/octet-stream", agent, settings_, settings_.max_package_bytes,
                      std::chrono::milliseconds(0));
    if (!answer) return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status > 299)
        return std::unexpected("the update host answered " + update.manifest.url + " with status " +
                               std::to_string(answer->status));
    if (auto ok = verify_package(settings_, update, bytes_of(answer->body)); !ok) return std::unexpected(ok.error());
    // The copy means the package is briefly held in memory twice.
    return std::vector<std::uint8_t>(answer->body.begin(), answer->body.end());
}

std::expected<std::string, std::string> Updater::installer_path() const {
    const std::string& name = settings_.installer;
    if (name.empty()) return std::unexpected("no update installer is configured");
    std::filesystem::path program = name;
    if (!program.is_absolute()) {
        // A relative path with a folder, such as "tools/setup", is refused, so the result never
        // depends on the working directory.
        if (program.has_parent_path()) return std::unexpected("the update installer \"" + name + "\" is not a bare name");
        // The running program's real folder: the installed version folder, also when the
        // program was started through a link.
        std::error_code ec;
        auto self = std::filesystem::canonical("/proc/self/exe", ec);
        if (ec) return std::unexpected("the running program is not found: " + ec.message());
        program = self.parent_path() / name;
    }
    if (::access(program.c_str(), X_OK) != 0)
        return std::unexpected("the update installer " + program.string() + " cannot be run: " + base::os_error_text(errno));
    return program.string();
}

std::expected<void, std::string> Updater::install(const Update& update, std::span<const std::uint8_t> package) const {
    // The caller may pass any bytes, not just those from download(), so they are checked before
    // anything is written.
    if (auto ok = verify_package(settings_, update, package); !ok) return std::unexpected(ok.error());
    // Resolved before the write, so a missing installer leaves no package on disk.
    auto installer = installer_path();
    if (!installer) return std::unexpected(installer.error());
    auto written = write_private_package(app_name_, update.version(), package);
    if (!written) return std::unexpected(written.error());
    // What runs is what the descriptor reads now: checked once more after the write.
    auto reread = read_all(written->fd.get());
    if (!reread) return std::unexpected(reread.error());
    if (auto ok = verify_package(settings_, update, *reread); !ok) {
        remove_private_package(*written);
        return std::unexpected(ok.error());
    }
    std::vector<std::string> args{*installer, written->path.string()};
    // Any other mode, "basicUi" included, adds no flag.
    if (settings_.install_mode == "passive") args.push_back("--passive");
    else if (settings_.install_mode == "quiet") args.push_back("--quiet");
    args.push_back("--restart-after");
    args.push_back(std::to_string(::getpid()));
    // Once the installer has started, the package stays on disk, since the installer still has to
    // read it.
    if (auto started = start_installer(*installer, args); !started) {
        remove_private_package(*written);
        return std::unexpected(started.error());
    }
    // Comes last because it may not return. Without a callback, install() reports success and the
    // application keeps running.
    if (end_application_) end_application_(0);
    return {};
}

}  // namespace fw
