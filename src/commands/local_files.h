#pragma once
// The lf_ commands' bodies come from the local files module; this fills their slots.
#include "commands/context.h"
#include "localfiles/commands.h"

#include <memory>

namespace wl::commands {

// lf_open's way to the desktop: the default handler opens a file, the file manager shows it.
class DesktopOpener final : public localfiles::Opener {
public:
    [[nodiscard]] std::expected<void, std::string> open_path(const std::filesystem::path& p) override;
    [[nodiscard]] std::expected<void, std::string> reveal_path(const std::filesystem::path& p) override;
};

// Fills the lf_ slots and the store's limit step with the local files bodies; lf_open hands
// paths to `opener`.
void wire_local_files(Bodies& bodies, std::shared_ptr<localfiles::Opener> opener = std::make_shared<DesktopOpener>());

}  // namespace wl::commands
