#pragma once
// Serving a hydration request: the handler's content goes to the layer in pieces of 1 MiB,
// each followed by a progress report, then one last shorter (maybe empty) transfer. Each request is
// served on a thread of its own, so a slow download never holds up the layer or another file.
#include "cloudfiles/types.h"
#include "platform/cloud_files.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace wl::cloudfiles {

inline constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// What the worker keeps of the callback's information; nothing refers back into it.
struct FetchRequest {
    platform::cf::ConnectionKey connection_key = 0;
    std::int64_t file_size = 0;
    std::int64_t transfer_key = 0;
    std::int64_t request_key = 0;
    std::string identity;  // valid UTF-8; empty when the placeholder has none
    FetchHandler handler;
};

// Where a request's content goes: the layer's transfer and progress calls.
class TransferTarget {
public:
    virtual ~TransferTarget() = default;
    // `last`: nothing comes after this transfer.
    [[nodiscard]] virtual std::expected<void, std::string> transfer(const FetchRequest& request, std::uint32_t status,
                                                                    std::string_view bytes, std::int64_t offset,
                                                                    bool last) = 0;
    virtual void progress(const FetchRequest& request, std::int64_t total, std::int64_t completed) = 0;
};
TransferTarget& layer_transfers();

// Runs the handler and completes the request: with success only when the content reached
// the placeholder's whole size, else with a failure at the offset reached.
void serve_fetch(const FetchRequest& request, TransferTarget& target = layer_transfers());

}  // namespace wl::cloudfiles
