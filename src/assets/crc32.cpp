/*
 * Continues a running CRC-32 through libdeflate, so data can be fed in pieces.
 */
#include "assets/crc32.hpp"

#include <libdeflate.h>

namespace cvk::assets {

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size) {
  return libdeflate_crc32(crc, data, size);
}

} // namespace cvk::assets
