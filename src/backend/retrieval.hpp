#pragma once

#include "manifest/manifest.hpp"
#include "util/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace cvk::backend {

// The manifest released for `tags`; "cant fetch current manifest" wrapping the cause on failure (the
// client's error carries the HTTP status of a refused reply).
Result<manifest::ManifestInfo> fetch_latest_manifest(std::string_view token, const std::vector<std::string>& tags);

} // namespace cvk::backend
