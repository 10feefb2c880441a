/*
 * Turns the rows of kDesktopTexts that pages read into one JavaScript assignment, built on the
 * first call and kept until exit, so the returned view stays valid.
 */
#include "config/desktop_texts.h"

#include <nlohmann/json.hpp>

#include <string>

namespace wl::config {

std::string_view desktop_texts_script() {
    static const std::string script = [] {
        nlohmann::ordered_json texts = nlohmann::ordered_json::object();
        for (const auto& t : kDesktopTexts)
            if (t.reader == DesktopText::Reader::page) texts[std::string(t.key)] = std::string(t.text);
        return "window.desktopTexts = " + texts.dump() + ";\n";
    }();
    return script;
}

}  // namespace wl::config
