#pragma once

#include "assets/sha256.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/reporter.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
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

// The assets of a run, in order.
class AssetList {
public:
  virtual ~AssetList() = default;
  virtual std::size_t size() const = 0;
  virtual std::filesystem::path path(std::size_t index) const = 0;
  // The directory of the asset as far as telling it from its neighbours' goes: one thread takes the assets of
  // one directory together, so that two threads seldom create files in the same directory at once.
  virtual std::string_view directory(std::size_t index) const = 0;
  // What the directory listing said of the asset.
  virtual Listed listed(std::size_t) const { return Listed::unknown; }
};

// Refuse a compressed payload whose asset beside it (the payload path without ".corvanezstd", a regular file)
// has another modification time than the payload, which was given the asset's time when it was made from it:
// "\"<asset>\" changed after it was prepared: run prepare again". Any other payload, and a payload without such
// an asset, passes.
Status check_payload_current(const std::filesystem::path& payload);
// The same, with the payload's metadata at hand.
Status check_payload_current(const std::filesystem::path& payload, const struct stat& payload_info);

// Takes the payload of the asset at `index`: its SHA-256. Called in list order, one call at a time.
using PayloadTaken = std::function<Status(std::size_t index, const Digest& digest)>;

// Turn one asset into its payload (compressing it or hashing it as it is) and report "Processed file
// <asset>"; the system's or the compressor's error on failure. A compressed payload is published at once, or
// kept under its temporary name in `staged` when given.
Result<Payload> make_payload(const std::filesystem::path& asset, Compression compression, Reporter& reporter,
                             PendingBatch* staged = nullptr);

// Turn every asset of the list into its payload on `threads` threads (large assets get as many library workers),
// handing each to `take` and reporting "Processed file <asset>" to `reporter` (from one thread at a time) in list
// order, whichever thread finishes first. The first failure in list order, of an asset or of `take`, stops the
// run with its error: nothing after it is taken or reported, and no asset after it is started. The payloads'
// bytes do not depend on the threads. Compressed payloads are published as they are made, or kept under their
// temporary names in `staged` when given.
Status make_payloads(const AssetList& assets, Compression compression, unsigned threads, const PayloadTaken& take,
                     Reporter& reporter, PendingBatch* staged = nullptr);

// `make_payloads` of a list of paths, on as many threads as the process may keep busy, returning the payloads.
Result<std::vector<Payload>> make_payloads(const std::vector<std::filesystem::path>& assets, Compression compression,
                                           Reporter& reporter);

// The same on `threads` threads.
Result<std::vector<Payload>> make_payloads(const std::vector<std::filesystem::path>& assets, Compression compression,
                                           unsigned threads, Reporter& reporter);

} // namespace cvk::assets
