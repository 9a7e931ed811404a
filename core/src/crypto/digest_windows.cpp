// SHA-256 over CNG.
#include "ormavel/core/crypto/digest.h"

#include <climits>
#include <cstdlib>

#include "cng.h"

namespace ormavel::core::crypto {
namespace {

// Hashing in-memory bytes fails only when CNG itself is broken.
void check(NTSTATUS status) {
  if (!BCRYPT_SUCCESS(status)) std::abort();
}

// Creates a SHA-256 hash object from the shared cng::sha256() provider. No object buffer is
// passed, so CNG allocates and owns it until BCryptDestroyHash.
BCRYPT_HASH_HANDLE new_hash() {
  BCRYPT_HASH_HANDLE hash = nullptr;
  check(::BCryptCreateHash(cng::sha256(), &hash, nullptr, 0, nullptr, 0, 0));
  return hash;
}

void hash_update(BCRYPT_HASH_HANDLE hash, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // BCryptHashData takes a 32-bit ULONG length, so longer spans go in pieces: 5 GiB is fed as
    // ULONG_MAX bytes and then the remainder.
    const ULONG count = bytes.size() > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(bytes.size());
    check(::BCryptHashData(hash, const_cast<PUCHAR>(bytes.data()), count, 0));
    bytes = bytes.subspan(count);
  }
}

}  // namespace

// The one-shot digest makes and destroys its own handle, so parallel calls share only the
// provider.
Digest sha256_digest(std::span<const std::uint8_t> bytes) {
  Digest out;
  BCRYPT_HASH_HANDLE hash = new_hash();
  hash_update(hash, bytes);
  check(::BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
  ::BCryptDestroyHash(hash);
  return out;
}

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->hash = new_hash(); }

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) { hash_update(state_->hash, bytes); }

// Finishes a duplicate of the running hash, so the original stays open and later update calls keep
// extending the same message.
Digest Sha256::so_far() const {
  Digest out;
  BCRYPT_HASH_HANDLE copy = nullptr;
  check(::BCryptDuplicateHash(state_->hash, &copy, nullptr, 0, 0));
  check(::BCryptFinishHash(copy, out.data(), static_cast<ULONG>(out.size()), 0));
  ::BCryptDestroyHash(copy);
  return out;
}

Digest Sha256::finish() {
  Digest out;
  check(::BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0));
  // A finished CNG hash takes no more data: the next message gets a fresh one.
  ::BCryptDestroyHash(state_->hash);
  // finish leaves the object ready at once, so one Sha256 can hash message after message.
  state_->hash = new_hash();
  return out;
}

}  // namespace ormavel::core::crypto
