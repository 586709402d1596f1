/*
 * Lets a manifest through only if its payload entries name web URLs, stopping at the first entry
 * that does not. Only the text of the URL is judged; no host is contacted.
 */
#include "manifest/released.hpp"

#include "util/text.hpp"

#include <string>

namespace cvk::manifest {

namespace {

Status check_location(std::string_view name, std::string_view location) {
  if (is_download_url(location)) return {};
  return fail("the released manifest is refused: its entry " + debug_quoted(name) + " names " + debug_quoted(location) +
              " as its download location, which is not an absolute http:// or https:// URL");
}

} // namespace

bool is_download_url(std::string_view location) {
  std::string_view rest;
  if (starts_with_ignore_case(location, "https://")) {
    rest = location.substr(8);
  } else if (starts_with_ignore_case(location, "http://")) {
    rest = location.substr(7);
  } else {
    return false;
  }
  // The authority (up to the path, query or fragment) names the host: "https:///etc/passwd" has none.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return !authority.empty();
}

Status check_released_locations(const ManifestInfo& manifest) {
  for (const EntryView entry : payload_entries(manifest))
    CVK_TRY(check_location(entry.name, entry.download_location));
  return {};
}

} // namespace cvk::manifest
