#pragma once

#include <cstdint>

// The record signatures and marker values of the ZIP format, as the archive writer writes them and the payload
// inspector reads them.
namespace cvk::assets::zip_format {

inline constexpr std::uint32_t k_local_signature = 0x04034b50u;
inline constexpr std::uint32_t k_central_signature = 0x02014b50u;
inline constexpr std::uint32_t k_end_signature = 0x06054b50u;
inline constexpr std::uint32_t k_end64_signature = 0x06064b50u;
inline constexpr std::uint32_t k_locator64_signature = 0x07064b50u;
// The extra field that holds the 64-bit values (ZIP64 extended information).
inline constexpr std::uint16_t k_zip64_extra_id = 0x0001;

// A size or offset kept in 32 bits, or a count kept in 16, that reaches the all-ones marker is in the ZIP64
// records instead; readers look there exactly when they see the marker.
inline constexpr std::uint32_t k_marker32 = 0xFFFFFFFFu;
inline constexpr std::uint16_t k_marker16 = 0xFFFFu;

} // namespace cvk::assets::zip_format
