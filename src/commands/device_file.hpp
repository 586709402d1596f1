#pragma once

#include "backend/enrollment.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cvk::commands {

// The text of a device file (config.json, identity.json): "{", one member per line as four spaces,
// the quoted name, ": " and the value, commas between members, and "}" without a line feed after it.
class DeviceFileText {
public:
  // Append a member whose value is already JSON text.
  void add_raw(std::string_view name, std::string value_json);
  // Append a member whose value is `text` as a JSON string.
  void add_string(std::string_view name, std::string_view text);
  // Append the four members of a pre-enrollment.
  void add_enrollment(const backend::RespEnrollment& enrollment);
  // The whole file text.
  std::string text() const;

private:
  std::vector<std::string> m_lines;
};

} // namespace cvk::commands
