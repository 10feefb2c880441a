#pragma once
// Minisign public keys and signatures, read from their text files and checked with
// Ed25519. Only prehashed signatures ("ED": Ed25519 over the BLAKE2b-512 hash of the data)
// are accepted; the key id and the global signature over the trusted comment are checked
// too, so a signature made by another key or a comment changed after signing fails.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace fw::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file: an "untrusted comment: " line and the key line (a lone key
// line is taken too). Errors name what is wrong.
[[nodiscard]] std::expected<PublicKey, std::string> read_public_key(std::string_view file_text);
// The same file, given as base64 of its whole text (the form configurations carry).
[[nodiscard]] std::expected<PublicKey, std::string> read_public_key_base64(std::string_view base64_text);

// The text of a signature file: untrusted comment, signature line, trusted comment, global
// signature line.
[[nodiscard]] std::expected<Signature, std::string> read_signature(std::string_view file_text);
[[nodiscard]] std::expected<Signature, std::string> read_signature_base64(std::string_view base64_text);

[[nodiscard]] std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                                      std::span<const std::uint8_t> data);

// Standard base64 with padding; nothing on any other text (whitespace included).
[[nodiscard]] std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace fw::minisign
