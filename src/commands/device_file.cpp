/*
 * Builds a JSON object as text, one stored line per member. Members appear in the order they were
 * added, and a repeated name is not merged.
 */
#include "commands/device_file.hpp"

#include "manifest/manifest.hpp"
#include "util/text.hpp"

#include <unistd.h>

namespace cvk::commands {

void DeviceFileText::add_raw(std::string_view name, std::string value_json) {
  std::string line = "    \"";
  // The name goes in unescaped, so it must need no JSON escaping.
  line += name;
  line += "\": ";
  line += value_json;
  m_lines.push_back(std::move(line));
}

void DeviceFileText::add_string(std::string_view name, std::string_view text) { add_raw(name, json_string(text)); }

void DeviceFileText::add_enrollment(const backend::RespEnrollment& enrollment) {
  add_string("device_id", enrollment.id);
  add_string("device_token", enrollment.device_token);
  add_string("device_certificate_pem", enrollment.device_certificate_pem);
  add_string("device_private_key_pem", enrollment.device_private_key_pem);
}

std::string DeviceFileText::text() const {
  std::string out = "{\n";
  for (std::size_t i = 0; i < m_lines.size(); ++i) {
    out += m_lines[i];
    // Only the last member goes without a comma; with no members the text is "{", a line feed and
    // "}".
    out += i + 1 < m_lines.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

} // namespace cvk::commands
