/*
 * Makes one recording program the default handler of a set of MIME types by writing a desktop
 * entry and a mimeapps.list into the folders named by the XDG environment variables.
 */
#include "fakes/recorder_handler.h"

#include <cstdlib>
#include <fstream>

namespace fakes {

std::filesystem::path install_recorder_handler(const std::vector<std::string>& mime_types) {
    namespace fs = std::filesystem;
    const fs::path data = std::getenv("XDG_DATA_HOME"), config = std::getenv("XDG_CONFIG_HOME");
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    std::string types, defaults = "[Default Applications]\n";
    for (const auto& t : mime_types) {
        // Each type goes into both files: "text/plain" adds "text/plain;" to the entry's MimeType
        // and "text/plain=wl-test-recorder.desktop" to the defaults.
        types += t + ";";
        defaults += t + "=wl-test-recorder.desktop\n";
    }
    std::ofstream(data / "applications" / "wl-test-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << std::getenv("WL_FAKES_BIN")
        << "/wl-open-recorder %u\nMimeType=" << types << "\n";
    // Opening truncates, so a second call replaces the earlier types instead of adding to them.
    std::ofstream(config / "mimeapps.list") << defaults;
    fs::path record = fs::path(std::getenv("WL_TEST_ROOT")) / "record.jsonl";
    setenv("WL_RECORD_FILE", record.c_str(), 1);
    return record;
}

}  // namespace fakes
