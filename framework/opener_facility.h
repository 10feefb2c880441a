#pragma once
// The opener as a facility: the page commands "plugin:opener|open_url" (argument `url`) and
// "plugin:opener|reveal_item_in_dir" (argument `path`), and a page script that takes link
// clicks meant for a new window (target _blank, or Ctrl / Shift held) on web, mail and phone
// addresses from the application's own pages (the local origin) and hands them to open_url.
// The script's call goes through the page channel like any other, so the access check decides
// whether that page may open. Pages of other origins keep such clicks: the engine hands them
// to the window's navigation policy.
//
//   b.facility(std::make_unique<fw::OpenerFacility>(
//       std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"

namespace fw {

class OpenerFacility : public Facility {
public:
    // The addresses open_url may open, as patterns in which "*" stands for any text.
    explicit OpenerFacility(std::vector<std::string> url_scope);

    std::string name() const override { return "opener"; }
    [[nodiscard]] std::expected<void, std::string> init(App& app) override;

    // The address a page asked for, in the form it is checked and opened in (scheme in lower
    // case), or why it cannot be opened: not an address, or outside the scope.
    [[nodiscard]] std::expected<std::string, std::string> checked_url(std::string_view url) const;

    // The start script of the link clicks, for a page API of this name, acting in the pages
    // of local_origin ("scheme://host") only.
    static std::string link_script(std::string_view page_api, std::string_view local_origin);

private:
    std::vector<std::string> scope_;
};

}  // namespace fw
