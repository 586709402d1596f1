#pragma once

#include "backend/session.hpp"
#include "manifest/manifest.hpp"
#include "util/error.hpp"

namespace cvk::backend {

// The manifest released for the session's tags; "cant fetch current manifest" wrapping the cause on failure (the
// client's error carries the HTTP status of a refused reply).
Result<manifest::ManifestInfo> fetch_latest_manifest(const Session& session);

} // namespace cvk::backend
