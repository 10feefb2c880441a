#pragma once
// Which frame a navigation is for. The engine asks for a decision on the navigations of the
// top document and of every frame inside it alike and does not say which one it is asking
// about, while a window's navigation policy is about the top document alone: a page that
// embeds a video or a sign-in widget of another site must get its frame, not have the address
// handed to the browser. These are the signs that tell them apart; internal to the framework.
#include <set>
#include <string>
#include <string_view>

namespace fw {

enum class FrameGuess {
    main,      // the top document's: the policy decides
    subframe,  // a frame's own load: it goes on
    ask_page,  // the top document is asked whether one of its frames has the address as source
};

struct NavigationFacts {
    std::string target{};          // the link's or form's target frame name; "" when none
    bool top_link = false;         // a frame's link to the top document was followed to it
    bool redirect = false;         // a server redirect of a load under way
    bool main_loading = false;     // a load of the top document has started and not committed
    bool current_address = false;  // the view's own address: a reload, or a load the app started
    std::string initiator_origin{};  // origin of the document that started it (its Referer)
    std::string main_origin{};     // origin of the top document; "" before the first one
    std::set<std::string> frame_origins{};  // origins of the documents loaded in frames since
};

FrameGuess guess_frame(const NavigationFacts& facts);

// A script for the top document, run in a world of its own so the page cannot answer for it:
// true when a frame element of the document, or of a frame of it that it can read, has `url`
// as its source, which is how a frame's first load starts.
std::string frame_source_probe(std::string_view url);

// A script for every frame, in the probe's world: a followed link whose target is the top
// document is told to the script message handler `handler` with its address, before the
// engine asks about the navigation (which then does not name its target).
std::string top_link_watch(std::string_view handler);
inline constexpr const char* kFrameWorld = "fw-frames";

// "scheme://host[:port]" of an address, "" when it has no such origin (about:, data:, junk).
std::string origin_of(const char* uri);
std::string without_fragment(std::string_view url);

}  // namespace fw
