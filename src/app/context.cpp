/*
 * Assembles the values and callbacks the framework runs the client with, and holds the
 * process-wide slot for the access table. The table is built from the platform address and
 * co-owned by the context and its access hook.
 */
#include "app/context.h"

#include "app/icons.h"
#include "app/platform_url.h"
#include "config/assets.h"
#include "config/description.h"

namespace wl {

namespace {

std::shared_ptr<config::AccessTable>& table_store() {
    static std::shared_ptr<config::AccessTable> table;
    return table;
}

}  // namespace

Context build_context() {
    Context c;
    c.name = std::string(config::kProductName);
    c.version = std::string(config::kVersion);
    c.identifier = std::string(config::kIdentifier);
    c.scheme = std::string(config::kLocalScheme);
    c.page_api = "weftlane";
    // The bytes and content type are copied, so the framework's asset owns its data.
    c.assets = [](std::string_view path) -> std::optional<fw::Asset> {
        config::Asset a = config::resolve_asset(path);
        return fw::Asset{fw::Bytes(a.bytes.begin(), a.bytes.end()), std::string(a.content_type)};
    };
    c.table = std::make_shared<config::AccessTable>(platform_url().serialize());
    // The hook shares the table, so it stays valid however long the framework keeps it.
    c.access = [table = c.table](std::string_view key, const fw::Caller& caller) {
        return table->allows(key, caller);
    };
    c.default_icon = default_window_icon();
    return c;
}

// The raw pointer carries no ownership: it stays valid only while the slot or another owner keeps
// the table.
config::AccessTable* access_table() { return table_store().get(); }
void set_access_table(std::shared_ptr<config::AccessTable> table) { table_store() = std::move(table); }

}  // namespace wl
