#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvk::backend {

// Why `location` is not a URL that devices download a payload from, as a clause that follows "which" in a message,
// or nothing when it is one: the text rule of manifest::download_url_text_fault (at most 8 KiB; no control
// character, space or backslash; http or https; a host), then libcurl's URL parser, which must read it as an
// absolute http or https URL with a host. (Loads libcurl.)
std::optional<std::string> download_url_fault(std::string_view location);

// Whether `location` is such a URL.
inline bool is_download_url(std::string_view location) { return !download_url_fault(location).has_value(); }

} // namespace cvk::backend
