/*
 * Encodes text for queries, forms and multipart headers, and strips credentials from URLs before
 * they are shown. Both credential functions share `drop_user_info` and differ in how they find an
 * authority and where they let it end. `without_credentials` takes its input as one URL or proxy
 * address, while `scrub_credentials` looks for URLs anywhere in a message.
 */
#include "backend/encoding.hpp"

#include "util/text.hpp"

#include <algorithm>

namespace cvk::backend {

namespace {

bool is_scheme_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the authority of `text` begins: after "scheme://", or at the start when there is no scheme.
std::size_t authority_start(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return 0;
  const std::string_view scheme = text.substr(0, sep);
  return std::all_of(scheme.begin(), scheme.end(), is_scheme_character) ? sep + 3 : 0;
}

// `text` with the user information removed from the authority that begins at `start` and ends at the first
// of `stops`.
std::string drop_user_info(std::string_view text, std::size_t start, std::string_view stops) {
  std::size_t end = text.find_first_of(stops, start);
  if (end == std::string_view::npos) end = text.size();
  const std::size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out += text.substr(start + at + 1);
  return out;
}

} // namespace

std::string percent_encode_tag(std::string_view text) { return percent_encode(text, "-._~"); }

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](std::string_view text) {
    // The space is kept by the encoder so that it can become "+" afterwards.
    std::string out = percent_encode(text, " *-._");
    // A plus sign in the text is already %2B here, so "a b+c" becomes "a+b%2Bc" and the two stay
    // distinct.
    std::replace(out.begin(), out.end(), ' ', '+');
    return out;
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even a pair of empty strings adds "=", so `out` is empty only before the first pair.
    if (!out.empty()) out += '&';
    out += encode(name);
    out += '=';
    out += encode(value);
  }
  return out;
}

std::string_view media_type_for(const std::filesystem::path& path) {
  static constexpr std::pair<std::string_view, std::string_view> k_types[] = {
      {".json", "application/json"},
      {".zip", "application/zip"},
      {".txt", "text/plain"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".xml", "text/xml"},
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "application/javascript"},
      {".csv", "text/csv"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".sh", "application/x-sh"},
      {".zst", "application/zstd"},
      {".xz", "application/x-xz"},
      {".bz2", "application/x-bzip2"},
      {".7z", "application/x-7z-compressed"},
      {".pem", "application/x-x509-ca-cert"},
      {".yaml", "text/x-yaml"},
      {".yml", "text/x-yaml"},
      {".toml", "text/x-toml"},
  };
  // Only the last extension counts: "a.tar.gz" is looked up as ".gz". A name such as ".json" has
  // no extension and gets the default type.
  const std::string extension = ascii_lower(path.extension().native());
  for (const auto& [ext, type] : k_types) {
    if (extension == ext) return type;
  }
  return "application/octet-stream";
}

// A bare quote would end the quoted value, and a CR or LF the header line. "%" is kept, so the
// result cannot be decoded unambiguously.
std::string quote_safe_part_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
    case '"':
      out += "%22";
      break;
    case '\r':
      out += "%0D";
      break;
    case '\n':
      out += "%0A";
      break;
    default:
      out += c;
    }
  }
  return out;
}

std::string without_credentials(std::string_view url) { return drop_user_info(url, authority_start(url), "/?#"); }

std::string scrub_credentials(std::string_view text) {
  std::string out(text);
  // Removal happens behind `sep + 3`, so `sep` stays valid in the shortened text and the search
  // moves forward.
  for (std::size_t sep = out.find("://"); sep != std::string::npos; sep = out.find("://", sep + 3)) {
    // Quoted or embedded URLs end at white space and quotes as well.
    out = drop_user_info(out, sep + 3, "/?# \t\r\n\"'<>");
  }
  return out;
}

bool has_control_character(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass as below 0x20
    // without the cast.
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

} // namespace cvk::backend
