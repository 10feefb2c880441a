#pragma once
// Minisign key pairs and signatures made in the test with libsodium, in the files' own text
// form, so a test can sign a package, sign it with another key or alter a comment.
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <string_view>

namespace updatetest {

struct KeyPair {
    std::array<unsigned char, 32> pk{};
    std::array<unsigned char, 64> sk{};
    std::array<unsigned char, 8> id{};
};

inline std::string base64(std::string_view raw) {
    std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

inline KeyPair make_key() {
    if (sodium_init() < 0) std::abort();
    KeyPair k;
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    randombytes_buf(k.id.data(), k.id.size());
    return k;
}

inline std::string public_key_file(const KeyPair& k) {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(k.id.data()), 8);
    raw.append(reinterpret_cast<const char*>(k.pk.data()), 32);
    return "untrusted comment: minisign public key\n" + base64(raw) + "\n";
}

// The signature file of `data`; `trusted` is the trusted comment's text, `signed_trusted`
// the one the global signature covers (the same unless a test alters it afterwards).
inline std::string signature_file(const KeyPair& k, std::string_view data, std::string trusted = "timestamp:1 file:pkg",
                                  std::string signed_trusted = {}) {
    if (signed_trusted.empty()) signed_trusted = trusted;
    unsigned char hash[64];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, hash, sizeof hash, k.sk.data());
    std::string raw = "ED";
    raw.append(reinterpret_cast<const char*>(k.id.data()), 8);
    raw.append(reinterpret_cast<const char*>(sig), 64);
    std::string global_msg(reinterpret_cast<const char*>(sig), 64);
    global_msg += signed_trusted;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                         k.sk.data());
    return "untrusted comment: signature from minisign secret key\n" + base64(raw) + "\ntrusted comment: " + trusted +
           "\n" + base64(std::string_view(reinterpret_cast<const char*>(global), 64)) + "\n";
}

}  // namespace updatetest
