/*
 * Finds the running executable and derives from it the path that later starts use and the icon
 * folder, by checking whether the install's stable program leads back to it.
 */
#include "app/program.h"

#include <system_error>

namespace wl {

InstallPaths install_paths() { return {WL_PROGRAM_TO_BIN, WL_PROGRAM_TO_DATA}; }

ProgramPlaces program_places(const std::filesystem::path& program, const InstallPaths& paths) {
    const auto folder = program.parent_path();
    // Normalised as text only, so links stay in the path: "/usr/lib/weftlane/2/app" with to_bin
    // "../../../bin" gives "/usr/bin/app".
    const auto stable = (folder / paths.to_bin / program.filename()).lexically_normal();
    std::error_code ec;
    const auto leads_to = std::filesystem::canonical(stable, ec);
    // A failed resolution, such as a missing stable program, counts as not installed.
    const bool installed = !ec && (leads_to == program || (leads_to.filename() == program.filename() &&
                                                           leads_to.parent_path().parent_path() == folder.parent_path()));
    if (!installed) return {program, program, folder / "icons"};
    return {program, stable, (folder / paths.to_data / "icons").lexically_normal()};
}

std::optional<std::filesystem::path> running_program_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An empty or relative link target is treated like a failed read.
    if (ec || p.empty() || !p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<ProgramPlaces> running_program_places() {
    auto program = running_program_path();
    if (!program) return std::nullopt;
    return program_places(*program, install_paths());
}

std::optional<std::filesystem::path> launch_program_path() {
    auto places = running_program_places();
    if (!places) return std::nullopt;
    return places->launch;
}

}  // namespace wl
