#pragma once
// Bodies of the pages' lf_ commands. The dispatcher reads their arguments and turns the
// results into replies; errors are texts the page sees as they stand.
#include "framework/invoke.h"
#include "localfiles/local.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wl::localfiles {

// Replies keep their keys in the order written (records are written field by field).
using ReplyJson = nlohmann::ordered_json;

// The system's way of handing a path to another program; the application wires it to the
// framework's opener.
class Opener {
public:
    virtual ~Opener() = default;
    [[nodiscard]] virtual std::expected<void, std::string> open_path(const std::filesystem::path& p) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> reveal_path(const std::filesystem::path& p) = 0;
};

// True for a file that the system would run rather than open: executable bits, desktop
// launchers and scripts.
bool runs_when_opened(const std::filesystem::path& p);

[[nodiscard]] std::expected<ReplyJson, std::string> lf_put(Local& l, const fw::RequestBody& body, const fw::Headers& headers);
[[nodiscard]] std::expected<fw::Bytes, std::string> lf_read(Local& l, const std::string& id);
[[nodiscard]] std::expected<ReplyJson, std::string> lf_open(Local& l, Opener& opener, const std::string& id,
                                              std::optional<bool> reveal);
[[nodiscard]] std::expected<ReplyJson, std::string> lf_changes(Local& l);
[[nodiscard]] std::expected<ReplyJson, std::string> lf_status(Local& l, const std::vector<std::string>& ids);
[[nodiscard]] std::expected<ReplyJson, std::string> lf_info(Local& l);
[[nodiscard]] std::expected<ReplyJson, std::string> lf_synced(Local& l, const std::string& id, const std::string& version,
                                                const std::string& sha);
[[nodiscard]] std::expected<ReplyJson, std::string> lf_free(Local& l, const std::string& id);
[[nodiscard]] std::expected<ReplyJson, std::string> lf_keep(Local& l, const std::string& id, bool always);

}  // namespace wl::localfiles
