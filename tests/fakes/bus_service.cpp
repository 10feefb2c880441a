/*
 * Runs a fake D-Bus service on a thread of its own. The constructor fills Impl, starts the thread
 * and blocks until run() has connected, exported the object and claimed the name, or has failed.
 * After that the thread's loop hands incoming calls to the handler, while emit() sends signals
 * from the caller's thread. The destructor stops the loop and joins the thread before it frees
 * what both sides use.
 */
#include "fakes/bus_service.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace fakes {

// State shared by the owner and the service thread. The fields above connection are set before the
// thread starts; ready, ok and error carry the outcome of the start back through m and cv.
struct BusService::Impl {
    std::string address, name, path, interface_name;
    GDBusNodeInfo* node = nullptr;
    CallHandler handler;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    std::thread thread;
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    bool ok = false;
    std::string error;

    // Runs on the service thread, so a handler that touches the test's data must synchronise with
    // it, and a slow one holds up later calls. Returning the value uses up the invocation.
    static void on_call(GDBusConnection* connection, const char* sender, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        GVariant* reply = self->handler(Call{sender ? sender : "", method, parameters, connection});
        g_dbus_method_invocation_return_value(invocation, reply);
    }

    void run() {
        // GDBus delivers calls to the context that is the thread's default at registration, so
        // this must come first. It also makes this thread the context's owner, which the
        // destructor relies on.
        g_main_context_push_thread_default(context);
        GError* err = nullptr;
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        bool good = connection != nullptr;
        if (good) {
            static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
            // The object is exported before the name is requested, so whoever finds the name finds
            // the object too. Impl is passed without a free function and must outlive the
            // connection.
            good = g_dbus_connection_register_object(connection, path.c_str(), node->interfaces[0], &vtable,
                                                     this, nullptr, &err) != 0;
        }
        if (good) {
            // Owning the name synchronously: the test may call the service right after start.
            GVariant* r = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
            guint32 result = 0;
            if (r) {
                g_variant_get(r, "(u)", &result);
                g_variant_unref(r);
            }
            // 1 means this connection is now the primary owner. A name held elsewhere comes back
            // as another number, not as a GError, so the text is written here.
            good = result == 1;
            if (r && !good) error = "name already owned: " + name;
        }
        if (err) {
            error = err->message;
            g_error_free(err);
        }
        {
            std::lock_guard lock(m);
            ok = good;
            ready = true;
        }
        cv.notify_all();
        if (good) g_main_loop_run(loop);
        // Also reached when a later step failed after the connection was made, for example on a
        // taken name.
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
            connection = nullptr;
        }
        g_main_context_pop_thread_default(context);
    }
};

BusService::BusService(const std::string& address, const std::string& name, const std::string& path,
                       const std::string& introspection, Handler handler)
    : BusService(address, name, path, introspection,
                 CallHandler([h = std::move(handler)](const Call& c) { return h(c.method, c.parameters); })) {}

BusService::BusService(const std::string& address, const std::string& name, const std::string& path,
                       const std::string& introspection, CallHandler handler)
    : impl_(new Impl) {
    impl_->address = address;
    impl_->name = name;
    impl_->path = path;
    impl_->handler = std::move(handler);
    GError* err = nullptr;
    impl_->node = g_dbus_node_info_new_for_xml(introspection.c_str(), &err);
    // After unreadable XML there is no thread, loop or context, which is why the destructor tests
    // each of them.
    if (!impl_->node) {
        error_ = err->message;
        g_error_free(err);
        return;
    }
    impl_->interface_name = impl_->node->interfaces[0]->name;
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    // Started last, because run() reads the fields set above without a lock.
    impl_->thread = std::thread([this] { impl_->run(); });
    std::unique_lock lock(impl_->m);
    // The predicate covers a thread that reported before this wait began.
    impl_->cv.wait(lock, [&] { return impl_->ready; });
    ok_ = impl_->ok;
    error_ = impl_->error;
}

BusService::~BusService() {
    if (impl_->thread.joinable()) {
        GMainLoop* loop = impl_->loop;
        // Quitting from inside the loop's own context avoids a race with a loop not yet running.
        g_main_context_invoke(impl_->context, [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        }, loop);
        // After a failed start run() never enters the loop, so the join returns whether or not the
        // quit was carried out.
        impl_->thread.join();
    }
    if (impl_->loop) g_main_loop_unref(impl_->loop);
    if (impl_->context) g_main_context_unref(impl_->context);
    if (impl_->node) g_dbus_node_info_unref(impl_->node);
    delete impl_;
}

bool BusService::emit(const std::string& signal, GVariant* parameters) {
    if (!ok_) {
        // A successful emit takes over a floating value, so this path sinks and frees it as well;
        // the caller never frees it.
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return false;
    }
    return g_dbus_connection_emit_signal(impl_->connection, nullptr, impl_->path.c_str(),
                                         impl_->interface_name.c_str(), signal.c_str(), parameters,
                                         nullptr) != 0;
}

}  // namespace fakes
