/*
 * Turns the platform's workspaces, flows and items into folder paths under the sync folder and
 * back again, and works out which keep mode applies to each place and file. build_place_folders
 * runs first: its index serves both directions, so a path written by folder_for_place can be read
 * back by find_place_for_path and place_of_path. The keep functions search the config from the
 * narrowest setting to the widest. build_places uses them to list the places with their modes,
 * file counts and sizes. Nothing here changes the state or the config.
 */
#include "sync/places.h"

#include "localstore/put.h"
#include "localstore/text.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <unicode/utf8.h>

namespace wl::sync {

using localstore::Keep;
using localstore::place_folder_name;

namespace {

// Cleaned first and lower-cased second, so that a platform name gives the same key as its folder
// in a path, which lookups only lower-case.
std::string folder_key(std::string_view platform_name) { return unicode_lower(place_folder_name(platform_name)); }

// Returns views into `rel`, so the caller's text must outlive them. There is at least one part: an
// empty path gives one empty part, and doubled slashes give empty parts between them.
std::vector<std::string_view> split_rel(std::string_view rel) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto slash = rel.find('/', start);
        if (slash == std::string_view::npos) {
            parts.push_back(rel.substr(start));
            return parts;
        }
        parts.push_back(rel.substr(start, slash - start));
        start = slash + 1;
    }
}

// The first `n` code points; ids are text from the platform, and a suffix cut inside a
// character would give a folder name that is not UTF-8.
std::string_view first_chars(std::string_view text, int32_t n) {
    int32_t i = 0;
    const auto len = static_cast<int32_t>(text.size());
    for (int32_t k = 0; k < n && i < len; ++k) U8_FWD_1(reinterpret_cast<const uint8_t*>(text.data()), i, len);
    return text.substr(0, static_cast<std::size_t>(i));
}

// Views into the state, so gathering the items of a workspace copies no text; valid only while the
// state stands unchanged.
struct ItemRef {
    std::string_view id;
    std::string_view title;
    std::string_view flow;
};

// Workspace and unfiled settings share one config map with those of flows and items, which use
// their bare ids; the prefix keeps them apart.
std::string workspace_key(const SWorkspace& ws) { return "ws:" + ws.id; }

// Null means that no setting was made for the key, which is different from a setting equal to the
// default. The pointer leads into the config, so it must not outlive it.
const Keep* explicit_keep(const Config& config, const std::string& key) {
    auto it = config.flows.find(key);
    return it == config.flows.end() ? nullptr : &it->second;
}

// An item's own setting wins; without one the item takes whatever its flow would get.
Keep item_keep(const Config& config, const SState& state, std::size_t workspace, const std::string& item,
               std::string_view flow) {
    if (const Keep* k = explicit_keep(config, item)) return *k;
    return effective_keep(config, state, workspace, flow);
}

}  // namespace

std::string unicode_lower(std::string_view text) { return localstore::unicode_lower(text); }

// The index keeps a pointer to `state`, through which folder_for_place reads the current names, so
// the state must outlive it. Where two workspaces, or two flows of one workspace, give the same
// key, the first in the state's order holds it.
PlaceFolders build_place_folders(const SState& state) {
    PlaceFolders index;
    index.state = &state;
    for (std::size_t w = 0; w < state.workspaces.size(); ++w) {
        const SWorkspace& ws = state.workspaces[w];
        index.workspace_folders.try_emplace(folder_key(ws.name), w);
        auto& flows = index.flow_folders[w];
        for (const SFlow& flow : ws.flows) flows.try_emplace(folder_key(flow.name), flow.id);

        std::vector<ItemRef> refs;
        for (const SFile& file : ws.files)
            if (file.home && !file.home->flow.empty() && !file.home->item.empty())
                refs.push_back({file.home->item, file.home->title, file.home->flow});
        for (const SFile& file : ws.files)
            if (!file.home)
                for (const SItem& item : file.items) refs.push_back({item.id, item.title, item.flow});
        // Ordering by id makes the choice of who gets the plain name independent of the order of
        // files in the reply. Being stable, the sort leaves references from home places ahead of
        // the others for the same id, so their title and flow are used.
        std::stable_sort(refs.begin(), refs.end(), [](const ItemRef& a, const ItemRef& b) { return a.id < b.id; });

        for (const ItemRef& ref : refs) {
            std::string id(ref.id);
            // An item appears once for each file that lists it; only its first reference names the
            // folder.
            if (index.item_folder_names.contains(id)) continue;
            auto& by_name = index.item_folders_by_name[std::string(ref.flow)];
            std::string name = place_folder_name(ref.title);
            // Names are compared within one flow and without regard to case. If items "abcd1" and
            // "bcde2" are both titled "Notes", the first gets "Notes" and the second "Notes
            // (bcde)".
            if (by_name.contains(unicode_lower(name)))
                name = place_folder_name(std::string(ref.title) + " (" + std::string(first_chars(ref.id, 4)) + ")");
            // This copies the id, so it has to come before the next line, which moves both id and
            // name away.
            by_name.insert_or_assign(unicode_lower(name), id);
            index.item_folder_names.emplace(std::move(id), std::move(name));
        }
    }
    index.unfiled_key = folder_key(state.unfiled);
    return index;
}

// Reads the workspace from the first folder and the flow from the second. "Acme/a.txt" gives the
// workspace with an empty flow; a file directly in the sync folder, or under an unknown first
// folder, has no place. A second folder that matches no flow still gives the workspace, with the
// flow left empty.
std::optional<PathPlace> find_place_for_path(const PlaceFolders& index, std::string_view rel) {
    auto parts = split_rel(rel);
    if (parts.size() < 2) return std::nullopt;
    auto ws = index.workspace_folders.find(unicode_lower(parts[0]));
    if (ws == index.workspace_folders.end()) return std::nullopt;
    PathPlace place{ws->second, {}};
    if (parts.size() == 2) return place;
    auto second = unicode_lower(parts[1]);
    if (second == index.unfiled_key) return place;
    if (auto flows = index.flow_folders.find(place.workspace); flows != index.flow_folders.end())
        if (auto flow = flows->second.find(second); flow != flows->second.end()) place.flow = flow->second;
    return place;
}

// Adds the item to what find_place_for_path finds. An unknown item folder leaves the item empty
// and the flow in place.
std::optional<PathItemPlace> place_of_path(const PlaceFolders& index, std::string_view rel) {
    auto place = find_place_for_path(index, rel);
    if (!place) return std::nullopt;
    PathItemPlace out{place->flow, place->workspace, {}};
    if (out.flow.empty()) return out;
    auto parts = split_rel(rel);
    // An item folder needs four parts: workspace, flow, item, file. With three, the last part is
    // the file's own name and must not be looked up as an item.
    if (parts.size() < 4) return out;
    if (auto items = index.item_folders_by_name.find(out.flow); items != index.item_folders_by_name.end())
        if (auto item = items->second.find(unicode_lower(parts[2])); item != items->second.end())
            out.item = item->second;
    return out;
}

// The reverse of place_of_path. An empty or unknown flow leads to the unfiled folder, whatever the
// item; an unknown item leads to the flow's folder. The result is empty only when the index has no
// state or the workspace number is out of range.
std::string folder_for_place(const PlaceFolders& index, std::size_t workspace, std::string_view flow,
                             std::string_view item) {
    if (!index.state || workspace >= index.state->workspaces.size()) return {};
    const SWorkspace& ws = index.state->workspaces[workspace];
    std::string folder = place_folder_name(ws.name) + "/";
    std::optional<std::string> flow_part;
    if (!flow.empty())
        for (const SFlow& f : ws.flows)
            if (f.id == flow) {
                flow_part = place_folder_name(f.name);
                break;
            }
    if (!flow_part) return folder + place_folder_name(index.state->unfiled);
    folder += *flow_part;
    if (!item.empty())
        if (auto name = index.item_folder_names.find(std::string(item)); name != index.item_folder_names.end())
            folder += "/" + name->second;
    return folder;
}

// A home given by the platform decides alone; otherwise the first item, then the first flow. A
// home without a flow drops its item too, because the unfiled folder has no item folders. An empty
// result means unfiled.
FlowItem home_place(const SFile& file) {
    if (file.home) return {file.home->flow, file.home->flow.empty() ? std::string() : file.home->item};
    if (!file.items.empty()) return {file.items.front().flow, file.items.front().id};
    if (!file.flows.empty()) return {file.flows.front(), {}};
    return {};
}

// For a flow the order is its own setting, the workspace's, then its pin: a pinned flow in a
// workspace set to online is online. An empty flow asks for the unfiled place, which has its own
// key before the workspace's.
Keep effective_keep(const Config& config, const SState& state, std::size_t workspace, std::string_view flow) {
    if (workspace >= state.workspaces.size()) return Keep::opened;
    const SWorkspace& ws = state.workspaces[workspace];
    const std::string ws_key = workspace_key(ws);
    if (!flow.empty()) {
        if (const Keep* k = explicit_keep(config, std::string(flow))) return *k;
        if (const Keep* k = explicit_keep(config, ws_key)) return *k;
        bool pinned = std::any_of(ws.flows.begin(), ws.flows.end(),
                                  [&](const SFlow& f) { return f.id == flow && f.pinned; });
        return pinned ? Keep::always : Keep::opened;
    }
    if (const Keep* k = explicit_keep(config, "unfiled:" + ws.id)) return *k;
    if (const Keep* k = explicit_keep(config, ws_key)) return *k;
    return Keep::opened;
}

// A file with a home follows that place only. Otherwise every flow it is listed in has a say: one
// "always" is enough to keep it, while online needs all of them to agree, so online and opened
// together give opened.
Keep keep_for_server_file(const Config& config, const SState& state, std::size_t workspace, const SFile& file) {
    if (file.home) {
        FlowItem home = home_place(file);
        if (!home.item.empty()) return item_keep(config, state, workspace, home.item, home.flow);
        return effective_keep(config, state, workspace, home.flow);
    }
    std::vector<Keep> modes;
    for (const std::string& flow : file.flows) {
        bool has_item = false;
        for (const SItem& item : file.items)
            if (item.flow == flow) {
                has_item = true;
                modes.push_back(item_keep(config, state, workspace, item.id, flow));
            }
        // The flow's own mode counts only when the file is in none of its items; otherwise the
        // items speak for the flow.
        if (!has_item) modes.push_back(effective_keep(config, state, workspace, flow));
    }
    // Also keeps `modes` from being empty, for which the all_of below would be true and give
    // online.
    if (file.flows.empty()) modes.push_back(effective_keep(config, state, workspace, {}));
    if (std::find(modes.begin(), modes.end(), Keep::always) != modes.end()) return Keep::always;
    if (std::all_of(modes.begin(), modes.end(), [](Keep k) { return k == Keep::online; })) return Keep::online;
    return Keep::opened;
}

// Lists each workspace, then its flows, each followed by its items, and last its unfiled place. A
// file in two flows counts in both but once in the workspace, so the flows' totals can exceed the
// workspace's.
std::vector<SyncPlace> build_places(const SState& state, const Config& config) {
    std::vector<SyncPlace> places;
    for (std::size_t w = 0; w < state.workspaces.size(); ++w) {
        const SWorkspace& ws = state.workspaces[w];
        const std::string ws_key = workspace_key(ws);
        auto place = [&](std::string flow, std::string key, std::string kind, std::string parent, std::string name,
                         bool pinned, Keep keep) {
            SyncPlace p;
            p.workspace = ws.name;
            p.org = ws.id;
            p.flow = std::move(flow);
            // Looked up before the next line moves the key away.
            p.is_explicit = config.flows.contains(key);
            p.key = std::move(key);
            p.kind = std::move(kind);
            p.parent = std::move(parent);
            p.name = std::move(name);
            p.pinned = pinned;
            p.keep = keep;
            return p;
        };

        const Keep* ws_explicit = explicit_keep(config, ws_key);
        // This reference and the ones below lead into `places` and may dangle at the next
        // emplace_back, so each place's counts are finished before another is added.
        SyncPlace& ws_place =
            places.emplace_back(place({}, ws_key, "ws", {}, ws.name, false, ws_explicit ? *ws_explicit : Keep::opened));
        for (const SFile& file : ws.files) {
            ++ws_place.files;
            ws_place.bytes += file.bytes;
        }

        // Each flow's files in reply order, found in one walk over the files: a workspace of
        // many flows and files would otherwise walk every file once per flow.
        std::unordered_map<std::string_view, std::vector<const SFile*>> files_of_flow;
        for (const SFile& file : ws.files)
            for (const std::string& flow : file.flows) {
                auto& files = files_of_flow[flow];
                // Files are walked one at a time, so a flow named twice by the same file can only
                // repeat the last pointer; checking that one is enough to count the file once.
                if (files.empty() || files.back() != &file) files.push_back(&file);
            }

        // Pinned flows first, then by lower-case name compared as bytes (a prefix first).
        std::vector<std::pair<std::string, const SFlow*>> flows;
        for (const SFlow& f : ws.flows) flows.emplace_back(unicode_lower(f.name), &f);
        std::stable_sort(flows.begin(), flows.end(), [](const auto& a, const auto& b) {
            if (a.second->pinned != b.second->pinned) return a.second->pinned;
            return a.first < b.first;
        });

        for (const auto& sorted_flow : flows) {
            const SFlow* flow = sorted_flow.second;
            SyncPlace& flow_place = places.emplace_back(place(flow->id, flow->id, "flow", ws_key, flow->name,
                                                              flow->pinned, effective_keep(config, state, w, flow->id)));
            struct ItemCount {
                std::string title;
                std::uint32_t files = 0;
                std::uint64_t bytes = 0;
            };
            std::map<std::string, ItemCount> items;  // by id, in byte order
            static const std::vector<const SFile*> none;
            auto listed = files_of_flow.find(flow->id);
            for (const SFile* file : listed == files_of_flow.end() ? none : listed->second) {
                ++flow_place.files;
                flow_place.bytes += file->bytes;
                for (const SItem& item : file->items) {
                    if (item.flow != flow->id) continue;
                    auto [it, fresh] = items.try_emplace(item.id);
                    if (fresh) it->second.title = item.title;
                    ++it->second.files;
                    it->second.bytes += file->bytes;
                }
            }
            // Points at the map's entries, which stay put as the map no longer changes. They start
            // in id order, so the stable sort leaves items with equal titles ordered by id.
            std::vector<std::pair<std::string, const std::pair<const std::string, ItemCount>*>> sorted;
            for (const auto& entry : items) sorted.emplace_back(unicode_lower(entry.second.title), &entry);
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& sorted_item : sorted) {
                const auto& [id, count] = *sorted_item.second;
                SyncPlace& item_place = places.emplace_back(place(flow->id, id, "item", flow->id, count.title, false,
                                                                  item_keep(config, state, w, id, flow->id)));
                item_place.files = count.files;
                item_place.bytes = count.bytes;
            }
        }

        SyncPlace& unfiled = places.emplace_back(place({}, "unfiled:" + ws.id, "unfiled", ws_key, state.unfiled, false,
                                                       effective_keep(config, state, w, {})));
        for (const SFile& file : ws.files)
            if (file.flows.empty()) {
                ++unfiled.files;
                unfiled.bytes += file.bytes;
            }
    }
    return places;
}

// Recent means less than five seconds old: at 100, a time of 96 is recent and 95 is not. A time in
// the future gives a negative age and so is recent as well.
bool recently_modified(std::int64_t mtime_seconds, std::int64_t now_seconds) {
    std::int64_t age = 0;
    // A time so far in the past that the difference overflows is old; one so far ahead is
    // in the future, which counts as recent.
    if (__builtin_sub_overflow(now_seconds, mtime_seconds, &age)) return mtime_seconds > now_seconds;
    return age < 5;
}

bool recently_modified(std::int64_t mtime_seconds) { return recently_modified(mtime_seconds, unix_seconds_now()); }

}  // namespace wl::sync
