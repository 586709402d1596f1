/*
 * Takes paths apart and compares them by their text, with no file system access and no resolving
 * of links or "..". The other two functions split through path_components, so repeated and
 * trailing slashes make no difference to them.
 */
#include "assets/paths.hpp"

#include <string_view>

namespace cvk::assets {

std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::string_view text = path.native();
  if (text.starts_with('/')) out.emplace_back("/");
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    // A "." is kept only at the very start: "./a" gives "." and "a", while "/./a//b/" gives "/",
    // "a" and "b".
    if (!piece.empty() && (piece != "." || (out.empty() && start == 0))) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

std::optional<std::vector<std::string>> components_below(const std::filesystem::path& path,
                                                         const std::filesystem::path& prefix) {
  std::vector<std::string> all = path_components(path);
  std::vector<std::string> lead = path_components(prefix);
  if (lead.size() > all.size()) return std::nullopt;
  // Whole components are compared, so "ab" does not lead "abc/x" although its text does.
  for (std::size_t i = 0; i < lead.size(); ++i) {
    if (all[i] != lead[i]) return std::nullopt;
  }
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(lead.size()), all.end());
}

std::optional<std::string> last_named_component(const std::filesystem::path& path) {
  std::vector<std::string> parts = path_components(path);
  if (parts.empty()) return std::nullopt;
  const std::string& last = parts.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

} // namespace cvk::assets
