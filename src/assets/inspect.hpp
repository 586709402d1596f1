#pragma once

#include "util/error.hpp"
#include "util/files.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace cvk::assets {

// How a payload is to be decoded by a device.
enum class PayloadKind {
  plain,     // used as it is
  zstd,      // one zstd frame holding the asset
  archive,   // a stored ZIP archive of a tree
  automatic, // zstd when it begins with the zstd frame magic number, plain otherwise
};

// What checking one payload found. `problem` is empty when the payload is sound.
struct PayloadReport {
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> decoded_size; // the asset's bytes (zstd), or the sum of the entries (archive)
  std::string problem;
};

// Read `source` to its end through fixed buffers, hashing every byte and decoding as `kind` asks: a zstd
// payload must decompress completely as exactly one frame (one that begins with the frame magic number); an
// archive must be a consistent stored ZIP archive (local headers, central directory and end records agreeing,
// ZIP64 included) whose every entry has the CRC-32 it records, a name of its own that stays below the install
// location (no ".." component, backslash or NUL), and the Unix mode of a regular file without set-id bits. A
// malformed payload is a `problem` of the report; only a failure to read is an error. `expected_size`, when known (0
// when not), is about how many bytes the source holds: a large payload is hashed on a second thread while this one
// decodes.
Result<PayloadReport> inspect_payload(ByteSource& source, PayloadKind kind, std::uint64_t expected_size = 0);

} // namespace cvk::assets
