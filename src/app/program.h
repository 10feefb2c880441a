#pragma once
// The running program as the desktop and the file manager start it again, and where its own
// files lie. Installed, the program runs from a folder of its version (LIB/weftlane/VERSION)
// that an update replaces, so what is written for later starts names the install's stable
// program (BIN/weftlane-desktop, a link through LIB/weftlane/current) instead; run from a
// build folder, it names itself.
#include <filesystem>
#include <optional>

namespace wl {

// How an installed program's folder reaches the rest of the install; the build's own are the
// folders it installs into.
struct InstallPaths {
    std::filesystem::path to_bin;   // to the stable program's folder
    std::filesystem::path to_data;  // to the shared data (applications, icons)
};
InstallPaths install_paths();

struct ProgramPlaces {
    std::filesystem::path program;  // the running executable, resolved
    std::filesystem::path launch;   // what later starts are to run
    std::filesystem::path icons;    // the hicolor icon tree that holds the program's pictures
};
// The places of `program` (absolute and resolved): installed when the stable program of
// `paths` leads to it, or to the program of the same name in another version folder of the
// same install (an update has turned `current` while this one still runs); then `launch` is
// the stable program and `icons` the install's shared icons. Otherwise `launch` is the
// program itself and `icons` the folder "icons" beside it, as the build makes them.
ProgramPlaces program_places(const std::filesystem::path& program, const InstallPaths& paths);

// The running executable's full path; nothing when the system cannot name it.
std::optional<std::filesystem::path> running_program_path();
// program_places of the running program with this build's paths; nothing when it cannot be named.
std::optional<ProgramPlaces> running_program_places();
// The program that later starts are to run (shortcuts, the file manager's verbs).
std::optional<std::filesystem::path> launch_program_path();

}  // namespace wl
