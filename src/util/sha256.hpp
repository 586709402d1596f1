#pragma once

#include "util/error.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <string>

struct SHA256state_st;

namespace cvk {

struct Sha256StateFree {
  void operator()(SHA256state_st* state) const;
};

// The 32 bytes of a SHA-256 digest.
using Digest = std::array<unsigned char, 32>;

// A digest as 64 lowercase hexadecimal digits, each byte's high nibble first.
std::string digest_hex(const Digest& digest);

// A SHA-256 digest, restarted for each file so that its context is made once.
class Sha256 {
public:
  // Make a digest ready for `update`; an error when the library has no SHA-256.
  static Result<Sha256> create();

  // Start a new digest.
  Status restart();
  // Add `size` bytes to the digest.
  Status update(const void* data, std::size_t size);
  // The digest of the bytes added since the start.
  Result<Digest> finish();
  // The same as 64 lowercase hexadecimal digits.
  Result<std::string> finish_hex();

private:
  explicit Sha256(std::unique_ptr<SHA256state_st, Sha256StateFree> state) : m_state(std::move(state)) {}
  std::unique_ptr<SHA256state_st, Sha256StateFree> m_state;
};

} // namespace cvk
