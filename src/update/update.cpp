/*
 * Checks for updates in a background thread, keeps a downloaded one in the application's Pending
 * state, and installs it on request. check_and_download fills that slot, pending_update_version
 * looks into it, and install_pending_update empties it. The other half is the word to the
 * installer after an update: take_installer_word must run before tell_installer_started, which
 * makes the file whose path the first one kept. options() holds the hooks and intervals that the
 * rest reads.
 */
#include "update/update.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/os_error.h"
#include "config/description.h"
#include "update/package/installer.h"
#include "framework/main_thread.h"

namespace wl::update {

namespace {

void write_stderr(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The hook is asked anew on each call, so a check and a later install may work with different
// settings.
fw::UpdaterSettings settings_now() {
    auto& o = options();
    return o.settings ? o.settings() : builtin_settings();
}

std::expected<fw::Updater, std::string> make_client(fw::App& app, fw::UpdaterSettings s) {
    // The callback keeps this address, so the application must outlive the Updater made here.
    fw::App* a = &app;
    auto end = [a](int code) {
        if (auto& e = options().end_application) e(*a, code);
        else a->exit(code);
    };
    return fw::Updater::make(std::move(s), app.name(), app.version(), end);
}

}  // namespace

namespace {
// Holds the path between take_installer_word and tell_installer_started; empty means that no
// installer is waiting, or that it has been told.
std::string& started_file() {
    static std::string path;
    return path;
}
}  // namespace

void take_installer_word() {
    // A value that is not an absolute path is ignored, as it would depend on the working
    // directory. Call this before other threads start, because it changes the process's
    // environment.
    if (const char* v = std::getenv(update::kStartedFileVariable); v && *v == '/') started_file() = v;
    // The programs this client starts are not the ones the installer waits for.
    ::unsetenv(update::kStartedFileVariable);
}

void tell_installer_started() {
    // Emptying the path makes the word a single one: a second call returns at once.
    std::string path = std::exchange(started_file(), std::string());
    if (path.empty()) return;
    // The file's existence is the message, so nothing is written to it. O_EXCL demands that this
    // call makes it, and a failure is logged while the client runs on.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        write_stderr("[weftlane] update: the installer could not be told that this version is up: " +
                     base::os_error_text(errno) + "\n");
        return;
    }
    ::close(fd);
}

std::expected<void, std::string> check_installable(const fw::UpdaterSettings& s) {
    // An installer given by absolute path, or none at all, skips the layout check; a relative name
    // such as the built-in one goes through it.
    if (s.installer.empty() || std::filesystem::path(s.installer).is_absolute()) return {};
    auto versions = versions_folder_of("/proc/self/exe");
    if (!versions) return std::unexpected(versions.error());
    // The installer adds a version folder here and renames `current`, both of which need write
    // access to this folder.
    if (::access(versions->c_str(), W_OK) != 0)
        return std::unexpected("cannot install into " + versions->string() + ": " + base::os_error_text(errno));
    return {};
}

Options& options() {
    // Made on first use and shared by all callers. The hooks should be set before the update
    // thread starts, as it reads them too.
    static Options o;
    return o;
}

fw::UpdaterSettings builtin_settings() {
    auto plugin = config::plugin_settings()["updater"];
    fw::UpdaterSettings s;
    // A local platform for trying the client answers the check itself, rather than the
    // built-in update host.
    if (const char* v = std::getenv("WEFTLANE_UPDATE_ENDPOINT"); v && *v)
        s.endpoints.push_back(v);
    else
        for (const auto& e : plugin["endpoints"]) s.endpoints.push_back(e.get<std::string>());
    s.pubkey = plugin["pubkey"].get<std::string>();
    s.install_mode = plugin["windows"]["installMode"].get<std::string>();
    s.installer = "weftlane-update";
    return s;
}

std::optional<std::string> pending_update_version(fw::App& app) {
    auto pending = app.state<Pending>();
    if (!pending) return std::nullopt;
    auto v = pending->slot.with([](std::optional<Downloaded>& d) -> std::optional<std::string> {
        if (!d) return std::nullopt;
        return d->offered.version();
    });
    // An empty outer result means that the slot could not be read, which callers see the same way
    // as no update.
    if (!v) return std::nullopt;
    return *v;
}

std::expected<void, std::string> check_and_download(fw::App& app) {
    // No request while an update waits: it would only be downloaded again.
    if (pending_update_version(app)) return {};
    auto client = make_client(app, settings_now());
    if (!client) return std::unexpected(client.error());
    auto offered = client->check();
    if (!offered) return std::unexpected(offered.error());
    // No newer version is a success, not an error.
    if (!*offered) return {};
    auto package = client->download(**offered);
    if (!package) return std::unexpected(package.error());
    // Copied now, because the offer is moved into the slot below and the tray still needs the
    // version.
    std::string version = (*offered)->version();

    auto pending = app.state<Pending>();
    if (!pending) return std::unexpected("no place for the downloaded update");
    auto stored = pending->slot.with([&](std::optional<Downloaded>& d) {
        d = Downloaded{std::move(**offered), std::move(*package)};
    });
    if (!stored) return std::unexpected("the downloaded update could not be kept: " + stored.error().what);

    fw::App* a = &app;
    if (auto& show = options().show_in_tray) fw::run_on_main_thread_sync([&] { show(*a, version); });
    // Only now, so that the launcher's reload finds the update just stored.
    (void)app.eval("launcher", "dispatchEvent(new Event('wl:launcher-refresh'))");
    return {};
}

void install_pending_update(fw::App& app) {
    auto pending = app.state<Pending>();
    if (!pending) return;
    // Taking the update out keeps a second call from installing it again. It is not put back on
    // failure, so the next check downloads it anew.
    auto taken = pending->slot.with([](std::optional<Downloaded>& d) { return std::exchange(d, std::nullopt); });
    if (!taken || !*taken) return;
    Downloaded update = std::move(**taken);
    fw::UpdaterSettings settings = settings_now();
    // Tested before the client is made, so that a folder that cannot be written is reported while
    // the application still runs.
    std::expected<void, std::string> done = check_installable(settings);
    if (done) {
        auto client = make_client(app, std::move(settings));
        done = client ? client->install(update.offered, update.package) : std::unexpected(client.error());
    }
    // On success the installer runs and the application is ending: the installer starts the
    // new version once this process is gone.
    if (!done) write_stderr("[weftlane] update install: " + done.error() + "\n");
}

void check_and_report(fw::App& app) {
    // An error ends just this round; the thread tries again after the next period.
    if (auto r = check_and_download(app); !r) write_stderr("[weftlane] update check: " + r.error() + "\n");
}

void run_update_thread(fw::App& app) {
    // The thread is never joined: it holds the pending state weakly, and once the
    // application (which owns that state) has gone there is nothing left to check for.
    std::weak_ptr<Pending> alive = app.state<Pending>();
    std::this_thread::sleep_for(options().first_check.load());
    for (;;) {
        // Pending must be part of the application's state before the thread starts: otherwise this
        // pointer is empty from the outset and the thread ends after its first wait.
        if (alive.expired()) return;
        check_and_report(app);
        // Read again each round, so a changed period applies from the next wait on.
        std::this_thread::sleep_for(options().period.load());
    }
}

void start_update_thread(fw::App& app) {
    fw::App* a = &app;
    try {
        // std::thread throws when the system cannot give it a thread; the handler below then ends
        // the whole process rather than run without update checks.
        std::thread([a] { run_update_thread(*a); }).detach();
    } catch (const std::system_error&) {
        write_stderr("failed to spawn thread\n");
        std::exit(101);
    }
}

}  // namespace wl::update
