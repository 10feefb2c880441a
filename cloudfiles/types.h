#pragma once
// What the on-demand files library hands around: a placeholder's state, and the callables
// that serve a placeholder's content when someone opens it.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace wl::cloudfiles {

struct PlaceholderState {
    bool placeholder = false;
    bool in_sync = false;
    bool dehydrated = false;  // a placeholder whose content is not on this device
    bool pinned = false;      // the user's choice to always keep it here
    bool unpinned = false;    // the user's choice to free its space
    bool operator==(const PlaceholderState&) const = default;
};

// Takes the next run of a placeholder's content; false asks the handler to stop.
using FetchSink = std::function<bool(std::string_view bytes)>;

// Serves the whole content of the placeholder with the identity, from its first byte, to the
// sink; stops as soon as the sink refuses. The bytes it delivered, or a failure text. Called
// from any thread, several at once.
using FetchFunction = std::function<std::expected<std::uint64_t, std::string>(std::string_view identity,
                                                                              const FetchSink& sink)>;
using FetchHandler = std::shared_ptr<const FetchFunction>;

}  // namespace wl::cloudfiles
