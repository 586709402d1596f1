#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <memory>
#include <string>

struct evp_md_ctx_st;

namespace cvk {

struct MdCtxFree {
  void operator()(evp_md_ctx_st* ctx) const;
};

// A SHA-256 digest, restarted for each file so that its context is made once.
class Sha256 {
public:
  // Make a digest ready for `update`; an error when the library has no SHA-256.
  static Result<Sha256> create();

  // Start a new digest.
  Status restart();
  // Add `size` bytes to the digest.
  Status update(const void* data, std::size_t size);
  // The digest of the bytes added since the start, as 64 lowercase hexadecimal digits.
  Result<std::string> finish_hex();

private:
  explicit Sha256(std::unique_ptr<evp_md_ctx_st, MdCtxFree> ctx) : m_ctx(std::move(ctx)) {}
  std::unique_ptr<evp_md_ctx_st, MdCtxFree> m_ctx;
};

} // namespace cvk
