#pragma once

#include "util/error.hpp"

#include <filesystem>
#include <string>

namespace cvk::assets {

// Compress `asset` into one zstd frame at its compressed payload path, print "Processed file <asset>" and
// return the payload's SHA-256 hex; the system's or the compressor's error on failure.
Result<std::string> compress_payload(const std::filesystem::path& asset);

// Hash `asset` itself, print "Processed file <asset>" and return the SHA-256 hex.
Result<std::string> hash_payload(const std::filesystem::path& asset);

// The SHA-256 of a file as 64 lowercase hexadecimal digits; the system error on failure.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

} // namespace cvk::assets
