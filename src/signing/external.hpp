#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cvk::signing {

// Split a command line at runs of Unicode white space; quotes and backslashes are ordinary characters.
std::vector<std::string> split_at_white_space(std::string_view text);

// `text` without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

} // namespace cvk::signing
