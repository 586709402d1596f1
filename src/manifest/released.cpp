#include "manifest/released.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <string>

namespace cvk::manifest {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Whether `text` holds a C1 control character (U+0080 to U+009F) in UTF-8: C2 80 to C2 9F.
bool has_c1_control(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xc2 && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

constexpr const char* k_not_a_url = "is not an absolute http:// or https:// URL";

// What the authority ("user@host:port") lacks to name a host, or nothing when it names one.
std::optional<std::string> authority_fault(std::string_view authority) {
  // The user part ends at the last "@", as URL parsers read it.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::string(k_not_a_url) + " (an IPv6 address without its \"]\")";
    if (close == 1) return std::string(k_not_a_url) + " with a host";
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::string(k_not_a_url) + " (text after the IPv6 address)";
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const std::size_t colon = authority.find(':');
    if (colon == 0 || authority.empty()) return std::string(k_not_a_url) + " with a host";
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string(k_not_a_url) + " (a port that is not a number)";
  }
  return std::nullopt;
}

} // namespace

std::string shown_location(std::string_view location) {
  constexpr std::size_t k_shown_bytes = 200;
  if (location.size() <= k_shown_bytes) return debug_quoted(location);
  return debug_quoted(lossy_utf8(location.substr(0, k_shown_bytes))) + "... (" + std::to_string(location.size()) +
         " bytes)";
}

std::optional<std::string> download_url_text_fault(std::string_view location) {
  if (location.size() > k_max_download_url_bytes) return "is longer than 8 KiB";
  if (std::any_of(location.begin(), location.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); }) ||
      has_c1_control(location)) {
    return "holds a control character";
  }
  // A bidirectional or invisible format character shows the URL as another than the one fetched.
  if (holds_format_character(location)) return "holds an invisible or bidirectional formatting character";
  if (location.find(' ') != std::string_view::npos) return "holds a space";
  if (location.find('\\') != std::string_view::npos) return "holds a backslash";
  std::string_view rest;
  if (starts_with_ignore_case(location, "https://")) {
    rest = location.substr(8);
  } else if (starts_with_ignore_case(location, "http://")) {
    rest = location.substr(7);
  } else {
    return std::string(k_not_a_url);
  }
  // The authority runs up to the path, query or fragment: "https:///etc/passwd" has none.
  return authority_fault(rest.substr(0, rest.find_first_of("/?#")));
}

Status check_released_locations(const ManifestInfo& manifest, const DownloadUrlCheck& check) {
  for (const EntryView entry : payload_entries(manifest)) {
    if (auto fault = check(entry.download_location)) {
      return fail("the released manifest is refused: its entry " + debug_quoted(entry.name) + " names " +
                  shown_location(entry.download_location) + " as its download location, which " + *fault);
    }
  }
  return {};
}

} // namespace cvk::manifest
