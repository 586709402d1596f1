#pragma once

#include "util/error.hpp"
#include "util/reporter.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace cvk::assets {

enum class Compression {
  on,  // the payload is a zstd-compressed copy beside the asset
  off, // the payload is the asset itself
};

// The file uploaded for one asset and the SHA-256 hex of its bytes.
struct Payload {
  std::filesystem::path path;
  std::string hash;
};

// Turn one asset into its payload (compressing it or hashing it as it is) and report "Processed file
// <asset>"; the system's or the compressor's error on failure.
Result<Payload> make_payload(const std::filesystem::path& asset, Compression compression, Reporter& reporter);

// Turn every asset of the list into its payload, on as many threads as the process may keep busy; the
// payloads and the "Processed file" lines (told to `reporter`, from one thread at a time) come in list order,
// and the first failure in list order stops the run with its error.
Result<std::vector<Payload>> make_payloads(const std::vector<std::filesystem::path>& assets, Compression compression,
                                           Reporter& reporter);

// `make_payloads` on `threads` threads (large assets get as many library workers); the payloads' bytes do not
// depend on it.
Result<std::vector<Payload>> make_payloads(const std::vector<std::filesystem::path>& assets, Compression compression,
                                           unsigned threads, Reporter& reporter);

} // namespace cvk::assets
