/*
 * Builds the update client's settings from the program's constants as ordered JSON, which keeps
 * keys in the order they are added: endpoints, pubkey, windows.
 */
#include "config/description.h"

namespace wl::config {

nlohmann::ordered_json plugin_settings() {
    nlohmann::ordered_json updater = nlohmann::ordered_json::object();
    updater["endpoints"] = nlohmann::ordered_json::array({std::string(kUpdateEndpoint)});
    updater["pubkey"] = std::string(kUpdatePublicKey);
    updater["windows"] = {{"installMode", std::string(kUpdateInstallMode)}};
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    settings["updater"] = std::move(updater);
    return settings;
}

}  // namespace wl::config
