/*
 * Turns minisign key and signature texts into fixed-size arrays and checks data against them. The
 * readers bound the text, split it into lines, decode the base64 and check length and algorithm
 * before a byte is copied; the base64 forms undo one outer layer and then use the same readers.
 * verify() takes the parsed results and succeeds only when key id, data signature and comment
 * signature all match.
 */
#include "framework/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace fw::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Bounds what is decoded: a signature or key file is a few hundred bytes, the trusted
// comment is a short line.
constexpr std::size_t kMaxFileText = 8192;

bool sodium_ready() {
    // sodium_init() gives 1 when the library was started before, which counts as ready too. The
    // static makes it run once, even with several threads arriving together.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Lines split at "\n"; a "\r" before it is dropped, so files written on Windows read too.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into text, which has to outlive them. Empty lines are dropped at the end
    // only: "a", "", "b", "" comes out as three lines, so a blank line in the middle still upsets
    // the callers' line counts.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// Copies N bytes without looking at from.size(), so callers check the decoded length first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, std::string_view from) {
    std::memcpy(to.data(), from.data(), N);
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
    if (!sodium_ready()) return std::unexpected("the signature library could not start");
    // The limit is 32768 characters, well above the 10924 that a file text of 8192 bytes takes as
    // base64.
    if (text.size() > 4 * kMaxFileText) return std::unexpected("base64 text too long");
    // Four characters carry three bytes, and the extra 3 covers a size that is no multiple of
    // four. A 42-byte key line has 56 characters, giving a buffer of 45 that is cut to 42 below.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, the decoder reports where it stopped instead of failing on leftover
    // characters; comparing that with the end of the text is what refuses them.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::unexpected("invalid base64");
    out.resize(len);
    return out;
}

std::expected<PublicKey, std::string> read_public_key(std::string_view file_text) {
    if (file_text.size() > kMaxFileText) return std::unexpected("public key file too long");
    auto lines = lines_of(file_text);
    if (!lines.empty() && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
    if (lines.size() != 1) return std::unexpected("public key: expected one key line");
    auto raw = decode_base64(lines[0]);
    if (!raw) return std::unexpected("public key: " + raw.error());
    // Two bytes of algorithm, eight of key id and 32 of key, hence the offsets 2 and 10 below.
    if (raw->size() != 2 + 8 + 32) return std::unexpected("public key: wrong length");
    if (raw->substr(0, 2) != "Ed") return std::unexpected("public key: unsupported algorithm");
    PublicKey k;
    copy_into(k.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(k.key, std::string_view(*raw).substr(10, 32));
    return k;
}

std::expected<PublicKey, std::string> read_public_key_base64(std::string_view base64_text) {
    auto text = decode_base64(base64_text);
    if (!text) return std::unexpected("public key: " + text.error());
    return read_public_key(*text);
}

std::expected<Signature, std::string> read_signature(std::string_view file_text) {
    if (file_text.size() > kMaxFileText) return std::unexpected("signature file too long");
    auto lines = lines_of(file_text);
    if (lines.size() != 4) return std::unexpected("signature: expected four lines");
    if (!lines[0].starts_with(kUntrusted)) return std::unexpected("signature: missing untrusted comment");
    auto raw = decode_base64(lines[1]);
    if (!raw) return std::unexpected("signature: " + raw.error());
    if (raw->size() != 2 + 8 + 64) return std::unexpected("signature: wrong length");
    // "Ed" signs the data itself, which needs it whole at verification; only the prehashed
    // form is taken.
    if (raw->substr(0, 2) != "ED") return std::unexpected("signature: unsupported algorithm");
    if (!lines[2].starts_with(kTrusted)) return std::unexpected("signature: missing trusted comment");
    auto global = decode_base64(lines[3]);
    if (!global) return std::unexpected("signature: global signature: " + global.error());
    if (global->size() != 64) return std::unexpected("signature: global signature: wrong length");
    Signature s;
    copy_into(s.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(s.signature, std::string_view(*raw).substr(10, 64));
    // Stored without its prefix, because the global signature covers only the text after it.
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_into(s.global_signature, *global);
    return s;
}

std::expected<Signature, std::string> read_signature_base64(std::string_view base64_text) {
    auto text = decode_base64(base64_text);
    if (!text) return std::unexpected("signature: " + text.error());
    return read_signature(*text);
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::span<const std::uint8_t> data) {
    if (!sodium_ready()) return std::unexpected("the signature library could not start");
    // The id is just a label that gives a wrong key its own message; the proof is in the two
    // signature checks below.
    if (key.key_id != sig.key_id) return std::unexpected("the signature was made with another key");
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, hash.size());
    crypto_generichash_update(&st, data.data(), data.size());
    crypto_generichash_final(&st, hash.data(), hash.size());
    if (crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data()) != 0)
        return std::unexpected("the signature does not match the data");
    // The global signature covers the 64 signature bytes followed by the comment. That ties the
    // two together: a comment taken from another signature fails even if the same key signed it.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
        return std::unexpected("the trusted comment does not match its signature");
    return {};
}

}  // namespace fw::minisign
