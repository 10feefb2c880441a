/*
 * Answers Screenshot calls on a test's bus from a queue the test fills. The handler unpacks a call
 * into a Request, takes the next Answer, records the request and emits Response on the request's
 * path before it returns the handle. Calls and the test's own methods meet in one mutex-guarded
 * Shared block, so an answer has to be queued before the client makes its call.
 */
#include "fakes/fake_portal.h"

namespace fakes {

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
</node>)";

// Builds the handle path from the caller's unique name, without its colon and with dots as
// underscores: ":1.42" and "t0" give ".../request/1_42/t0".
std::string request_path(const std::string& sender, const std::string& token) {
    std::string s = sender.starts_with(':') ? sender.substr(1) : sender;
    for (char& c : s)
        if (c == '.') c = '_';
    return "/org/freedesktop/portal/desktop/request/" + s + "/" + token;
}

}  // namespace

// Gives "" when GLib cannot make a URI, as for a relative path.
std::string file_uri(const std::filesystem::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

FakeScreenshotPortal::FakeScreenshotPortal(const std::string& bus_address) {
    // The handler holds its own reference to the state, so it does not depend on this object's
    // address.
    auto shared = shared_;
    service_ = std::make_unique<BusService>(
        bus_address, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kIntrospection,
        BusService::CallHandler([shared](const BusService::Call& call) -> GVariant* {
            if (call.method != "Screenshot") return nullptr;
            Request r;
            r.sender = call.sender;
            const char* parent = nullptr;
            GVariant* options = nullptr;
            // parent points into the parameters, while options is a new reference that must be
            // released after the lookups.
            g_variant_get(call.parameters, "(&s@a{sv})", &parent, &options);
            r.parent_window = parent ? parent : "";
            const char* token = nullptr;
            if (g_variant_lookup(options, "handle_token", "&s", &token) && token) r.handle_token = token;
            gboolean interactive = TRUE;
            if (g_variant_lookup(options, "interactive", "b", &interactive)) r.interactive = interactive;
            g_variant_unref(options);
            Answer a{2, ""};
            {
                std::lock_guard lock(shared->m);
                // Without a token the number is the count of requests so far, read under the same
                // lock as the push below, so two such calls cannot share it: the first request
                // gets t0.
                r.handle = request_path(r.sender, r.handle_token.empty()
                                                      ? "t" + std::to_string(shared->requests.size())
                                                      : r.handle_token);
                if (!shared->answers.empty()) {
                    a = shared->answers.front();
                    shared->answers.pop_front();
                }
                shared->requests.push_back(r);
            }
            GVariantBuilder results;
            g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
            if (!a.uri.empty()) g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(a.uri.c_str()));
            g_dbus_connection_emit_signal(call.connection, nullptr, r.handle.c_str(), "org.freedesktop.portal.Request",
                                          "Response", g_variant_new("(ua{sv})", a.response, &results), nullptr);
            return g_variant_new("(o)", r.handle.c_str());
        }));
}

void FakeScreenshotPortal::answer(Answer a) {
    std::lock_guard lock(shared_->m);
    shared_->answers.push_back(std::move(a));
}

std::vector<FakeScreenshotPortal::Request> FakeScreenshotPortal::requests() const {
    std::lock_guard lock(shared_->m);
    return shared_->requests;
}

}  // namespace fakes
