#pragma once
// The client's command-line options and what a start or a forwarded second launch does with
// them. Arguments are the whole list, program path first, compared whole and case-sensitively;
// each reader but has_background_flag looks only at the first occurrence of its option, and an
// option without all its values counts as absent.
#include "app/parts.h"

#include <optional>
#include <string>
#include <vector>

namespace wl {

// The part row named after the first "--open" (main, chat, day or studio), else nullptr.
const PartInfo* open_arg_part(const std::vector<std::string>& args);
bool has_background_flag(const std::vector<std::string>& args);

struct SyncKeepArgs {
    std::string verb;  // passed on unchecked
    std::string path;  // as it stands
};
std::optional<SyncKeepArgs> sync_keep_args(const std::vector<std::string>& args);

struct ShareArgs {
    std::string id;
    std::string path;
};
std::optional<ShareArgs> share_args(const std::vector<std::string>& args);

std::optional<std::string> browser_signin_arg(const std::vector<std::string>& args);

// Which windows the first start opens.
enum class FirstWindows {
    none,             // a background start or one with something to hand over
    create_main,      // "--open main": the main window at the platform's "/dashboard"
    open_path,        // "--open" with another part: its start path through open_path
    startup_windows,  // as the start-up setting says
};
struct FirstStart {
    FirstWindows windows;
    std::string path;  // open_path and create_main: the page path
};
FirstStart first_start_windows(const std::vector<std::string>& args);

// What the running client does with a forwarded command line: the first rule that matches,
// whatever the order of the arguments (a background flag beats "--open chat").
enum class SecondLaunchAction {
    run_file_verb,       // first: verb, second: path
    share_file,          // first: share id, second: path
    open_signin_window,  // first: the token
    nothing,             // "--background"
    open_path,           // first: the part's start path
    startup_windows,
};
struct SecondLaunch {
    SecondLaunchAction action;
    std::string first;
    std::string second;
};
SecondLaunch second_launch_action(const std::vector<std::string>& args);

}  // namespace wl
