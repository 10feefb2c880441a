#pragma once
// Makes the recorder program (programs/wl-open-recorder) the desktop's default handler of the
// given types, in the test's own XDG folders, so that what the client opens "with the system"
// is seen without starting a browser or a file manager.
#include <filesystem>
#include <string>
#include <vector>

namespace fakes {

// mime_types: for example "x-scheme-handler/https", "text/plain", "inode/directory".
// Returns the file each launch appends its arguments to (WL_RECORD_FILE is set to it).
std::filesystem::path install_recorder_handler(const std::vector<std::string>& mime_types);

}  // namespace fakes
