#pragma once

#include "manifest/manifest.hpp"
#include "util/error.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cvk::manifest {

// The longest download location taken: no device or server is expected to handle a longer URL.
inline constexpr std::size_t k_max_download_url_bytes = 8 * 1024;

// Why the text of `location` cannot be an absolute http:// or https:// URL with a host, as a clause that follows
// "which" in a message ("is longer than 8 KiB", "holds a control character", ...), or nothing when it may be one.
// Refused: more than 8 KiB; a control character (C0, DEL or C1: a NUL would cut the URL short where a C string
// ends), an invisible or bidirectional formatting character (`holds_format_character`), a space or a backslash (which
// URL parsers read differently: "http://a\@b/" is host "a" to one and "b" to another); a scheme other than http or
// https (in any case) followed by "://"; an authority without a host
// ("http://@/x", "http://:80/x"), with an unclosed IPv6 bracket or a port that is not a number. A URL parser has the
// last word: see `DownloadUrlCheck`.
std::optional<std::string> download_url_text_fault(std::string_view location);

// A download location as a message shows it: quoted, and cut short after 200 bytes, with its size (a refused one may
// be a megabyte).
std::string shown_location(std::string_view location);

// Why `location` is not a download URL, as `download_url_text_fault` words it, or nothing when it is one: the rule
// above followed by a URL parser's reading (the backend's client has the parser).
using DownloadUrlCheck = std::function<std::optional<std::string>(std::string_view location)>;

// A manifest that the backend reports as released is taken only when every download_location (the rootfs
// entry's and each file's) passes `check`: a local path there would make a later release upload, and then delete,
// a file of this machine, and a URL that parsers read differently would have devices (or verify) fetch something
// else than the manifest names. The error names the first entry that does not pass, and why.
Status check_released_locations(const ManifestInfo& manifest, const DownloadUrlCheck& check);

} // namespace cvk::manifest
