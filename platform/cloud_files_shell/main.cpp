// Stands in for the file manager's verbs on a placeholder: "pin" (always keep on this
// device), "unpin" (free up space) and "open", which asks the provider for the content
// and returns once the file is full, as opening it in a program would.
#include "platform/cloud_files.h"

#include <cstdio>
#include <string_view>

namespace cf = platform::cf;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: cf-shell pin|unpin|open FILE\n");
        return 2;
    }
    const std::string_view verb = argv[1];
    if (verb != "pin" && verb != "unpin" && verb != "open") {
        std::fprintf(stderr, "cf-shell: unknown verb: %s\n", argv[1]);
        return 2;
    }
    auto fd = cf::open_for_placeholder(argv[2]);
    std::expected<void, std::string> r;
    if (!fd) r = std::unexpected(fd.error());
    else if (verb == "pin") r = cf::set_pin_state(fd->get(), cf::PinState::pinned);
    else if (verb == "unpin") r = cf::set_pin_state(fd->get(), cf::PinState::unpinned);
    else r = cf::hydrate_placeholder(fd->get(), 0, -1);
    if (!r) {
        std::fprintf(stderr, "cf-shell: %s: %s\n", argv[2], r.error().c_str());
        return 1;
    }
    return 0;
}
