#pragma once

#include "util/error.hpp"

#include <string>

namespace cvk::backend {

// Return the PEM text of every root trusted for a request: the built-in ones, followed (never replaced) by
// the certificates of the PEM file that CORVANE_CA_BUNDLE names when it is set and not empty (a leading "~" is
// the home directory); an error naming the variable and the path when that file cannot be read, holds no
// certificate or holds a broken one.
Result<std::string> trusted_roots_from_environment();

// Whether `roots` (as trusted_roots_from_environment returns them) hold certificates beyond the built-in ones.
bool has_extra_roots(const std::string& roots);

} // namespace cvk::backend
