#pragma once

#include <cstddef>
#include <string>

namespace cvk {

// Fill `data` with `size` bytes from the operating system's random source (getrandom), falling back to the
// standard library's random device if that is unavailable.
void random_bytes(void* data, std::size_t size);

// A new ULID: the current time as 48-bit milliseconds since the Unix epoch, then 80 random bits, written as
// 26 characters of Crockford base 32 ("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), most significant first.
std::string new_ulid();

} // namespace cvk
