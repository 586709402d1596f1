#pragma once

#include "manifest/manifest.hpp"
#include "util/error.hpp"

#include <string_view>

namespace cvk::manifest {

// Whether `location` is an absolute http:// or https:// URL (the scheme in any case, a host after it).
bool is_download_url(std::string_view location);

// A manifest that the backend reports as released is taken only when every download_location (the rootfs
// entry's and each file's) is an absolute http:// or https:// URL: a local path there would make a later
// release upload, and then delete, a file of this machine. The error names the first entry that is not.
Status check_released_locations(const ManifestInfo& manifest);

} // namespace cvk::manifest
