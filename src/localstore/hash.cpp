/*
 * Computes SHA-256 as lowercase hex for bytes in memory, for a file read block by block, and for a
 * stream fed in pieces. All three set up through new_ctx and end in finish, so equal content gives
 * equal text by each route and digests can be compared as strings. A context that cannot be set up
 * throws std::bad_alloc, while a file that cannot be opened or read comes back as an error text.
 */
#include "localstore/hash.h"

#include "localstore/fsutil.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>
#include <vector>

namespace wl::localstore {
namespace {

struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

// Fetched once: looking the digest up again for every context costs as much as hashing a
// small file.
const EVP_MD* sha256_md() {
    // Initialised once even when threads race here, and kept for the life of the process. A failed
    // fetch falls back to the built-in digest.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md ? md : EVP_sha256();
}

Ctx new_ctx() {
    Ctx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1) throw std::bad_alloc();
    return ctx;
}

std::string finish(EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    static constexpr char digits[] = "0123456789abcdef";
    // Two digits a byte, high half first: 0xAF becomes "af".
    std::string out(len * 2, '0');
    for (unsigned int i = 0; i < len; ++i) {
        out[2 * i] = digits[md[i] >> 4];
        out[2 * i + 1] = digits[md[i] & 15];
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    auto ctx = new_ctx();
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    return finish(ctx.get());
}

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& p) {
    auto opened = open_regular_file(p);
    if (!opened) return std::unexpected(opened.error());
    const int fd = opened->get();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    auto ctx = new_ctx();
    // One heap block serves the whole file, so memory use does not grow with its size.
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    }
    return finish(ctx.get());
}

struct Sha256Stream::State {
    Ctx ctx = new_ctx();
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<State>()) {}
// Defaulted here because destroying the unique_ptr needs State to be complete.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::add(std::string_view bytes) { EVP_DigestUpdate(ctx_->ctx.get(), bytes.data(), bytes.size()); }

// Ends the current digest: bytes added afterwards belong to a new one, and a second call straight
// away returns the digest of empty input.
std::string Sha256Stream::hex() {
    std::string out = finish(ctx_->ctx.get());
    // The same context starts over, with no new allocation.
    if (EVP_DigestInit_ex(ctx_->ctx.get(), sha256_md(), nullptr) != 1) ctx_->ctx = new_ctx();
    return out;
}

}  // namespace wl::localstore
