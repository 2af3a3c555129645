/*
 * Computes SHA-256 digests and HMACs through OpenSSL and reads random bytes from the kernel. The
 * hasher keeps one running context: Write() feeds it, Sum() finishes a copy of it, and Reset()
 * starts it again. A moved-from hasher has no context, so these methods test for that first and
 * treat it as a fresh one. OpenSSL failures are thrown as bad_alloc, while failures of getrandom
 * come back as an Error through RandomFill(), on which RandomBytes() and NewID() are built.
 */
#include "internal/core/crypto.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/core/encoding.h"

namespace vemo::core {

namespace {

// OpenSSL fails a fixed, built-in digest only when it cannot allocate; treat
// that as the allocation failure it is.
void check(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

}  // namespace

// Owns the OpenSSL context. Its destructor also frees it when an exception leaves a half-built
// hasher or Sum(); freeing a null context does nothing.
struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) throw std::bad_alloc();
  check(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr));
}

// Defaulted here rather than in the header because unique_ptr needs the complete State to destroy
// it.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Write(std::string_view data) {
  // Assigning a new hasher replaces size_ as well as the state, so a count left over from before
  // the move does not carry on.
  if (!state_) *this = Sha256Hasher();
  check(EVP_DigestUpdate(state_->ctx, data.data(), data.size()));
  // Counted only after the update succeeded; a throw leaves the size as it was.
  size_ += data.size();
}

void Sha256Hasher::Write(std::span<const uint8_t> data) {
  Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Digest256 Sha256Hasher::Sum() const {
  if (!state_) return SHA256("");
  // Finalise a copy so that the running state stays usable.
  State copy;
  copy.ctx = EVP_MD_CTX_new();
  if (copy.ctx == nullptr) throw std::bad_alloc();
  check(EVP_MD_CTX_copy_ex(copy.ctx, state_->ctx));
  Digest256 out;
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(copy.ctx, out.data(), &len));
  return out;
}

std::string Sha256Hasher::SumHex() const {
  Digest256 d = Sum();
  return HexEncode(std::span<const uint8_t>(d));
}

void Sha256Hasher::Reset() {
  if (!state_) {
    *this = Sha256Hasher();
    return;
  }
  check(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr));
  size_ = 0;
}

Digest256 SHA256(std::string_view data) {
  Digest256 out;
  unsigned int len = 0;
  check(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr));
  return out;
}

std::string SHA256Hex(std::string_view data) {
  Digest256 d = SHA256(data);
  return HexEncode(std::span<const uint8_t>(d));
}

Digest256 HMACSHA256(std::string_view key, std::string_view data) {
  Digest256 out;
  unsigned int len = 0;
  // A zero-length key must still be a valid pointer for OpenSSL.
  static const unsigned char empty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out.data(), &len) == nullptr) {
    throw std::bad_alloc();
  }
  return out;
}

Error RandomFill(std::span<uint8_t> out) {
  size_t done = 0;
  // getrandom may return fewer bytes than asked for. If 300 are wanted and 256 arrive, the next
  // call asks for 44 at offset 256. An empty span makes no call and succeeds.
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call before it gave any bytes, so the same request is repeated
      // with done unchanged.
      if (errno == EINTR) continue;
      return NewSyscallError("getrandom", errno);
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (Error err = RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()))) {
    return std::unexpected(err);
  }
  return out;
}

Result<std::string> NewID() {
  std::array<uint8_t, 16> b;
  if (Error err = RandomFill(b)) return std::unexpected(err);
  return HexEncode(std::span<const uint8_t>(b));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Both are empty here; returning now keeps possibly null data pointers away from CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vemo::core
