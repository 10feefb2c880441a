// settings.json: accepted settings write back and read again to the same settings.
#include "app/settings.h"

#include "fuzz/target.h"

WL_FUZZ_TARGET(settings) {
    auto s = wl::load_settings(input);
    if (!s) return;
    WL_FUZZ_CHECK(input.find('\0') == std::string_view::npos);
    const std::string written = wl::settings_text(*s);
    auto back = wl::load_settings(written);
    WL_FUZZ_CHECK(back && *back == *s);
    WL_FUZZ_CHECK(wl::settings_text(*back) == written);
}
