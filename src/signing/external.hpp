#pragma once

#include "util/error.hpp"
#include "util/reporter.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvk::signing {

// Split a command line at runs of Unicode white space; quotes and backslashes are ordinary characters.
std::vector<std::string> split_at_white_space(std::string_view text);

// `text` without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

// Run the external signing `command` with `text` as its last argument, its announcement and its standard error
// among the lines of `reporter`, and return its trimmed standard output; "no external signing command defined" without
// a command, an error giving both sizes when the text is longer than one program argument may be, "executing external
// signing command" (with the system error, or followed by " - status code returned is non-zero") when it fails.
Result<std::string> sign_external(const std::string& text, const std::optional<std::string>& command,
                                  Reporter& reporter);

// Check, running nothing, that the external signing `command` names a program that can be started: "no
// external signing command defined" without a command, "executing external signing command" wrapping the
// reason when its program is not found.
Status check_external_command(const std::optional<std::string>& command);

} // namespace cvk::signing
