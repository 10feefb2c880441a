#include "cloudfiles/hydration.h"

#include "cloudfiles/wrapper.h"
#include "platform/utf8.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace wl::cloudfiles {

namespace cf = platform::cf;

namespace {

class LayerTransfers final : public TransferTarget {
public:
    std::expected<void, std::string> transfer(const FetchRequest& r, std::uint32_t status, std::string_view bytes,
                                              std::int64_t offset, bool last) override {
        return cf::execute_transfer(r.connection_key, r.transfer_key, r.request_key,
                                    cf::TransferData{status, bytes, offset, last});
    }
    void progress(const FetchRequest& r, std::int64_t total, std::int64_t completed) override {
        (void)cf::report_provider_progress(r.connection_key, r.transfer_key, total, completed);
    }
};

// One request's content on its way: whole pieces go out as soon as they are complete, and
// what is left of a piece waits here. Every offset the layer sees is a multiple of a piece.
class Transfer {
public:
    Transfer(const FetchRequest& request, TransferTarget& target) : request_(request), target_(target) {
        held_.reserve(kPieceBytes);
    }

    bool push(std::string_view bytes) {
        if (!ok_) return false;
        if (!held_.empty()) {
            const std::size_t take = std::min(kPieceBytes - held_.size(), bytes.size());
            held_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (held_.size() < kPieceBytes) return true;
            if (!send_piece(held_)) return false;
            held_.clear();
        }
        // Runs that bring whole pieces go out from where they are, without a copy.
        while (bytes.size() >= kPieceBytes) {
            if (!send_piece(bytes.substr(0, kPieceBytes))) return false;
            bytes.remove_prefix(kPieceBytes);
        }
        held_.append(bytes);
        return true;
    }

    void finish(bool handler_succeeded) {
        const auto delivered = offset_ + static_cast<std::int64_t>(held_.size());
        // A delivery that stopped before the placeholder's size would leave the rest of the
        // file as zeros that pass for content: only a whole file completes with success.
        // The last transfer, empty when the content ended with a whole piece, says that the
        // content ends there: without it a content longer than the placeholder could not be
        // told from one that ends at its size.
        if (handler_succeeded && ok_ && delivered >= request_.file_size) {
            (void)target_.transfer(request_, cf::kStatusSuccess, held_, offset_, true);
            return;
        }
        (void)target_.transfer(request_, cf::kStatusUnsuccessful, std::string_view(), offset_, true);
    }

private:
    bool send_piece(std::string_view piece) {
        if (!target_.transfer(request_, cf::kStatusSuccess, piece, offset_, false)) {
            ok_ = false;
            return false;
        }
        offset_ += static_cast<std::int64_t>(piece.size());
        target_.progress(request_, std::max(request_.file_size, offset_), offset_);
        return true;
    }

    const FetchRequest& request_;
    TransferTarget& target_;
    std::string held_;
    std::int64_t offset_ = 0;
    bool ok_ = true;
};

}  // namespace

TransferTarget& layer_transfers() {
    static LayerTransfers target;
    return target;
}

void serve_fetch(const FetchRequest& request, TransferTarget& target) {
    Transfer transfer(request, target);
    bool succeeded = false;
    if (request.handler && *request.handler) {
        try {
            auto r = (*request.handler)(request.identity, [&](std::string_view bytes) { return transfer.push(bytes); });
            succeeded = r.has_value();
        } catch (...) {
            // A handler that throws has failed: the request must still be completed.
        }
    }
    transfer.finish(succeeded);
}

void on_fetch_data(const cf::CallbackInfo& info, const cf::FetchDataParameters&) {
    FetchRequest request;
    request.connection_key = info.connection_key;
    request.file_size = info.file_size;
    request.transfer_key = info.transfer_key;
    request.request_key = info.request_key;
    request.identity = platform::make_valid_utf8(info.file_identity);
    if (auto* cell = static_cast<const FetchHandler*>(info.callback_context)) request.handler = *cell;
    try {
        std::thread([request]() mutable { serve_fetch(request); }).detach();
    } catch (const std::system_error&) {
        // No thread for it: the request is completed as failed here rather than left waiting.
        FetchRequest failed = std::move(request);
        failed.handler.reset();
        serve_fetch(failed);
    }
}

}  // namespace wl::cloudfiles
