/*
 * Looks up request headers and settles a page call once: whichever of respond() and the destructor
 * first flips the shared done flag gets to call the sink, and a later attempt returns without
 * effect.
 */
#include "framework/invoke.h"

#include <cctype>

namespace fw {

namespace {
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
}  // namespace

std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : items)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

Responder::~Responder() {
    // A moved-from responder has a null state_, so handing the responder on sends no error from
    // the object left behind.
    if (state_ && !state_->done.load()) respond(Reply::of_error("the call was dropped without an answer"));
}

void Responder::respond(Reply r) {
    if (!state_) return;
    bool expected = false;
    if (!state_->done.compare_exchange_strong(expected, true)) return;
    if (state_->sink) state_->sink(std::move(r));
}

bool Responder::answered() const { return state_ && state_->done.load(); }

}  // namespace fw
