/*
 * Starts the application, runs its loop and ends the process. run() builds the context on a
 * separate thread, feeds it to configured_builder, attaches the commands to the built application
 * and enters the loop. Afterwards it takes things down in a fixed order before exiting. Errors
 * before the loop end in fatal(), which does not return.
 */
#include "app/run.h"
#include "app/part_group.h"
#include "base/os_error.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/context.h"
#include "app/setup.h"
#include "app/slots.h"
#include "framework/app.h"
#include "framework/log.h"
#include "update/update.h"

namespace wl {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr int kFatalExit = 101;

// The list is made on first use, so it exists whichever caller comes first.
std::vector<std::string>& argument_store() {
    static std::vector<std::string> args;
    return args;
}

// Flushes explicitly before std::exit ends the process with the failure code.
[[noreturn]] void fatal(const std::string& message) {
    std::string line = message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(kFatalExit);
}

using base::os_error_text;

// Carries the thread's outcome back: either `context` is set, or it stays empty and `failure` says
// why.
struct ContextJob {
    std::optional<Context> context;
    std::string failure;
};

// Catches everything, because an exception that leaves a thread's start function would terminate
// the process without the message in `failure`.
void* build_context_thread(void* p) {
    auto* job = static_cast<ContextJob*>(p);
    try {
        job->context = build_context();
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown error";
    }
    return nullptr;
}

// The context is made on a thread of its own with a fixed 8 MiB stack, so the stack it has
// does not depend on the limits the program was started with.
Context context_on_own_thread() {
    // Lives on this stack while the other thread writes to it; the join below has to come before
    // any return.
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context_thread, &job);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error number instead of setting errno, so rc is what gets turned
    // into text.
    if (rc != 0) fatal("unable to create thread with 8MiB stack: " + os_error_text(rc));
    // Linux limits thread names to 15 characters; a longer one would be refused.
    pthread_setname_np(thread, "context-build");
    pthread_join(thread, nullptr);
    // Read only after the join, which makes the other thread's writes visible here.
    if (!job.context) fatal("the generated application context failed during its creation: " + job.failure);
    return std::move(*job.context);
}

}  // namespace

void set_arguments(int argc, char** argv) {
    auto& args = argument_store();
    // Copies the strings and replaces an earlier list, so argv need not stay valid.
    args.assign(argv, argv + argc);
}

const std::vector<std::string>& arguments() { return argument_store(); }

void app_main() { run(); }

fw::Builder configured_builder(Context context) {
    fw::Builder builder;
    builder.on_window_event(slots::on_window_event);
    for (auto make : {slots::single_instance, slots::opener, slots::dialogs, slots::clipboard}) {
        // A maker may return nothing, in which case its facility is left out.
        if (auto f = make()) builder.facility(std::move(f));
    }
    // Without a configuration folder geometry is simply not kept.
    if (auto dir = slots::config_dir(); !dir.empty()) builder.window_state({dir, ".window-state.json", part_group});
    for (auto make : {slots::global_shortcuts, slots::updater}) {
        if (auto f = make()) builder.facility(std::move(f));
    }
    builder.dispatcher(slots::invoke_handler);
    builder.setup(slots::setup_app);

    builder.app_info(context.name, context.version, context.identifier)
        .scheme(context.scheme)
        .page_api(context.page_api)
        .asset_resolver(context.assets)
        .access_check(context.access);
    // Moved out of the by-value context; without an icon the builder's setting stays untouched.
    if (context.default_icon) builder.default_window_icon(std::move(*context.default_icon));
    set_access_table(context.table);
    return builder;
}

void run() {
    // Still a single thread: the environment may change.
    update::take_installer_word();
    fw::set_log_prefix("[weftlane] ");
    auto app = configured_builder(context_on_own_thread()).build();
    if (!app) fatal("Weftlane could not start: " + app.error());
    // Commands are attached once the application exists and before its loop starts, and released
    // only after the loop has ended.
    slots::attach_commands(**app);
    int code = (*app)->run();
    slots::release_commands();
    shut_down_app(**app);
    // std::exit does not unwind this stack, so the application is destroyed by hand first.
    app->reset();
    std::exit(code);
}

}  // namespace wl
