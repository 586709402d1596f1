/*
 * Checks a location in two stages, the text rule and then the URL parser, and returns the first
 * fault found, so text that the rule rejects never reaches parse_url.
 */
#include "backend/download_url.hpp"

#include "backend/exchange.hpp"
#include "manifest/released.hpp"

namespace cvk::backend {

std::optional<std::string> download_url_fault(std::string_view location) {
  if (auto fault = manifest::download_url_text_fault(location)) return fault;
  auto url = parse_url(std::string(location));
  if (!url) return "is not an absolute http:// or https:// URL (" + url.error().message() + ")";
  if (url->scheme != "http" && url->scheme != "https") return "is not an absolute http:// or https:// URL";
  if (url->host.empty()) return "is not an absolute http:// or https:// URL with a host";
  return std::nullopt;
}

} // namespace cvk::backend
