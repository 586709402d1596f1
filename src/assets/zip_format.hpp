#pragma once

// The record signatures, markers and flags of the ZIP format, as the writer writes them and the payload
// inspector reads them.

#include <cstddef>
#include <cstdint>

namespace cvk::assets::zip_format {

constexpr std::uint32_t k_local_signature = 0x04034b50u;
constexpr std::uint32_t k_central_signature = 0x02014b50u;
constexpr std::uint32_t k_end_signature = 0x06054b50u;
constexpr std::uint32_t k_end64_signature = 0x06064b50u;
constexpr std::uint32_t k_locator64_signature = 0x07064b50u;

// Sizes and offsets are kept in 32 bits and counts in 16; a value that reaches the all-ones marker moves to the
// 64-bit records, which readers look for exactly when they see the marker.
constexpr std::uint64_t k_marker16 = 0xFFFFu;
constexpr std::uint64_t k_marker32 = 0xFFFFFFFFu;
constexpr std::uint16_t k_zip64_extra_id = 0x0001;

// Fixed parts of the records, signature included (names, extra fields and comments follow).
constexpr std::size_t k_local_header_size = 30;
constexpr std::size_t k_central_header_size = 46;
constexpr std::size_t k_end_size = 22;
constexpr std::size_t k_end64_size = 56; // with the 44 bytes that its size field counts
constexpr std::size_t k_locator64_size = 20;

constexpr std::uint16_t k_method_stored = 0;

// General-purpose flags.
constexpr std::uint16_t k_flag_encrypted = 1u << 0;
constexpr std::uint16_t k_flag_data_descriptor = 1u << 3;
constexpr std::uint16_t k_flag_strong_encryption = 1u << 6;
constexpr std::uint16_t k_flag_utf8_names = 1u << 11;
constexpr std::uint16_t k_flag_masked_headers = 1u << 13; // central directory encryption

} // namespace cvk::assets::zip_format
