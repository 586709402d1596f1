/*
 * Derives payload names from assets and targets and recognises them again, so the suffixes written
 * and those tested must change together.
 */
#include "assets/naming.hpp"

#include "util/text.hpp"

#include <string>
#include <string_view>

namespace cvk::assets {

std::filesystem::path compressed_payload_path(const std::filesystem::path& asset) {
  std::filesystem::path payload = asset;
  // The asset's own extension stays, so app.bin and app.txt get different payloads;
  // check_payload_current cuts the suffix off to find the asset.
  payload.replace_filename(lossy_path(asset.filename()) + ".corvanezstd");
  return payload;
}

bool is_compressed_payload(const std::filesystem::path& path) {
  return is_compressed_payload_name(path.filename().native());
}

bool is_compressed_payload_name(std::string_view file_name) {
  // As std::filesystem takes an extension: after the last dot, unless that dot begins the name.
  constexpr std::string_view k_suffix = ".corvanezstd";
  return file_name.size() > k_suffix.size() && file_name.ends_with(k_suffix);
}

bool is_archive_payload(const std::filesystem::path& path) { return path.extension() == ".zip"; }

std::filesystem::path zip_archive_path(const std::filesystem::path& target) {
  std::string_view text = target.native();
  while (text.size() > 1 && text.ends_with('/'))
    text.remove_suffix(1);
  std::size_t slash = text.rfind('/');
  std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  // With no name to extend, as in "/" or "a/..", the target comes back unchanged, without ".zip".
  if (last.empty() || last == "." || last == "..") return target;
  std::size_t dot = last.rfind('.');
  std::string result(text.substr(0, text.size() - last.size()));
  // Just the last extension goes: "out/a.tar.gz/" gives "out/a.tar.zip", while ".config" gives
  // ".config.zip".
  result += (dot == std::string_view::npos || dot == 0) ? last : last.substr(0, dot);
  result += ".zip";
  return result;
}

} // namespace cvk::assets
