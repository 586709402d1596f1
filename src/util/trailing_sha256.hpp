#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace cvk {

// A SHA-256 digest of bytes that one thread hands over while it goes on with other work (sending them): a long
// input is hashed on a thread of its own, at most a few buffers behind, so the thread that hands the bytes over
// only copies them; a short one is hashed as it comes, on the caller's thread.
class TrailingSha256 {
public:
  // A digest for about `expected_size` bytes; an error when the library has no SHA-256 or no thread can start.
  static Result<std::unique_ptr<TrailingSha256>> start(std::uint64_t expected_size);
  // Stops the thread; bytes not yet hashed are dropped.
  ~TrailingSha256();
  TrailingSha256(const TrailingSha256&) = delete;
  TrailingSha256& operator=(const TrailingSha256&) = delete;

  // Add a copy of `size` bytes; waits while every buffer is still being hashed.
  void update(const char* data, std::size_t size);
  // Wait until every byte added is hashed and return the digest as 64 lowercase hexadecimal digits; the first
  // failure of the library otherwise. Call it once.
  Result<std::string> finish_hex();

  // Inputs from this size on are hashed on a thread of their own.
  static constexpr std::uint64_t k_threaded_from = 4u << 20;

  struct State;

private:
  explicit TrailingSha256(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

} // namespace cvk
