#pragma once

#include <cstddef>
#include <cstdint>

namespace cvk::assets {

// Continue the CRC-32 (ISO-HDLC, as in ZIP) `crc` over `size` bytes; start from 0.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size);

} // namespace cvk::assets
