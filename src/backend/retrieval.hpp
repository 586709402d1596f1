#pragma once

#include "backend/session.hpp"
#include "manifest/manifest.hpp"
#include "util/error.hpp"

#include <cstdint>

namespace cvk::backend {

// The most a released manifest may hold, far more than any other reply: a manifest of the backend's own
// download URLs takes about 300 bytes an entry, so 1 GiB holds more than three million entries, thirty times the
// largest tree the benchmarks release. The reply is read into the manifest as it arrives, never held as a text.
inline constexpr std::uint64_t k_max_manifest_reply_bytes = std::uint64_t{1} << 30;

// The manifest released for the session's tags, read from the reply as it arrives; "cant fetch current manifest"
// wrapping the cause on failure (the client's error carries the HTTP status of a refused reply; a reply of more
// than `limit` bytes fails with "response too big for into_string").
Result<manifest::ManifestInfo> fetch_latest_manifest(const Session& session,
                                                     std::uint64_t limit = k_max_manifest_reply_bytes);

} // namespace cvk::backend
