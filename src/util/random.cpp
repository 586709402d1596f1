/*
 * Fills buffers with random bytes and builds identifiers from them: new_ulid puts the time in the
 * first 6 of 16 bytes, takes the other 10 from random_bytes and encodes the whole. With the time
 * leading and the alphabet in ascending ASCII order, identifiers sort as text by their
 * millisecond; within one millisecond their order is random.
 */
#include "util/random.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <random>
#include <sys/random.h>

namespace cvk {

void random_bytes(void* data, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  std::size_t filled = 0;
  while (filled < size) {
    // The call may deliver fewer bytes than asked or be interrupted by a signal; both cases go
    // round the loop again for the rest.
    ssize_t n = ::getrandom(bytes + filled, size - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::random_device device; // getrandom(2) unavailable: the library's own source
      while (filled < size)
        bytes[filled++] = static_cast<unsigned char>(device());
    }
  }
}

std::string new_ulid() {
  std::array<unsigned char, 16> bytes{};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t millis = now.tv_sec < 0 ? 0
                                        : static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                                              static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
  // Most significant byte first: the shifts run from 40 down to 0.
  for (std::size_t i = 0; i < 6; ++i)
    bytes[i] = static_cast<unsigned char>(millis >> (8 * (5 - i)));
  random_bytes(bytes.data() + 6, 10);

  // 26 characters of 5 bits cover 130 bits: the 128-bit value with two leading zero bits.
  static constexpr char k_alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  auto bit = [&](int index) -> unsigned {
    if (index < 0) return 0;
    return (bytes[static_cast<std::size_t>(index / 8)] >> (7 - index % 8)) & 1U;
  };
  std::string out;
  for (int c = 0; c < 26; ++c) {
    unsigned value = 0;
    // The first character reads bits -2 to 2, so it is at most 7; the last reads 123 to 127.
    for (int b = 0; b < 5; ++b)
      value = (value << 1) | bit(c * 5 + b - 2);
    out += k_alphabet[value];
  }
  return out;
}

} // namespace cvk
