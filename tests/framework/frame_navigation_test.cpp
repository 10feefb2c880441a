/*
 * Checks, without any web view, how a navigation is assigned to the top document or to a frame,
 * and how addresses are prepared for that. The guess weighs the link's target, redirects and the
 * origins involved, and falls back to asking the page when these do not settle it. The address
 * helpers must give comparable origins and text that can be placed in a script.
 */
#include "framework/frame_navigation.h"

#include <gtest/gtest.h>

using fw::FrameGuess;
using fw::NavigationFacts;

TEST(FrameNavigation, TellsTheTopDocumentsNavigationsFromAFramesOwn) {
    const std::string top = "http://localhost:8123", other = "https://video.example";
    struct Case {
        const char* what;
        NavigationFacts facts;
        FrameGuess guess;
    };
    // Facts left out keep their defaults. With the same origins, the result turns on who started
    // the navigation: a site known from a frame means subframe, while the top document's own site,
    // an unknown one or none at all means ask_page. For a redirect, main_loading decides.
    const Case cases[] = {
        {"a link to the top", {.target = "_top", .initiator_origin = other, .main_origin = top, .frame_origins = {other}},
         FrameGuess::main},
        {"a frame's link to the top, told by the frame",
         {.top_link = true, .initiator_origin = other, .main_origin = top, .frame_origins = {other}}, FrameGuess::main},
        {"a link to the parent", {.target = "_parent", .initiator_origin = other, .main_origin = top}, FrameGuess::main},
        {"a link into a named frame", {.target = "player", .initiator_origin = top, .main_origin = top},
         FrameGuess::subframe},
        {"the top document redirected", {.redirect = true, .main_loading = true, .main_origin = top}, FrameGuess::main},
        {"a frame redirected", {.redirect = true, .main_origin = top, .frame_origins = {other}}, FrameGuess::subframe},
        {"the first document", {}, FrameGuess::main},
        {"the view's own address", {.current_address = true, .initiator_origin = other, .main_origin = top,
                                    .frame_origins = {other}},
         FrameGuess::main},
        {"a framed site moving on", {.initiator_origin = other, .main_origin = top, .frame_origins = {other}},
         FrameGuess::subframe},
        {"a framed site moving on, _self",
         {.target = "_self", .initiator_origin = other, .main_origin = top, .frame_origins = {other}},
         FrameGuess::subframe},
        // The top document's own site, or a site seen in no frame: the page is asked.
        {"started by the top document", {.initiator_origin = top, .main_origin = top, .frame_origins = {top, other}},
         FrameGuess::ask_page},
        {"started by an unknown site",
         {.initiator_origin = "https://x.example", .main_origin = top, .frame_origins = {other}}, FrameGuess::ask_page},
        {"started without a referrer", {.main_origin = top, .frame_origins = {other}}, FrameGuess::ask_page},
    };
    for (const auto& c : cases) EXPECT_EQ(fw::guess_frame(c.facts), c.guess) << c.what;
}

TEST(FrameNavigation, OriginsAndAddressesAsCompared) {
    // The host is lowered and the default port 443 dropped, while port 9000 stays.
    EXPECT_EQ(fw::origin_of("https://Video.Example:443/embed?x#y"), "https://video.example");
    EXPECT_EQ(fw::origin_of("http://127.0.0.1:9000/x"), "http://127.0.0.1:9000");
    // Addresses without a host, and null, give an empty origin.
    EXPECT_EQ(fw::origin_of("about:blank"), "");
    EXPECT_EQ(fw::origin_of(""), "");
    EXPECT_EQ(fw::origin_of(nullptr), "");
    // Cuts at the first #, so "#f#g" goes as a whole.
    EXPECT_EQ(fw::without_fragment("https://a.example/p?q#f#g"), "https://a.example/p?q");
    EXPECT_EQ(fw::without_fragment("https://a.example/"), "https://a.example/");
    // The address goes into the probe as a script string, whatever it holds.
    auto probe = fw::frame_source_probe("https://a.example/'\");alert(1)//#f");
    // The double quote arrives escaped, so it cannot end the script string early, and the fragment
    // #f is gone.
    EXPECT_NE(probe.find(R"(("https://a.example/'\");alert(1)//"))"), std::string::npos) << probe;
}
