#pragma once

#include <string_view>

namespace cvk::backend {

// The PEM text of the trusted root certification authorities, built into the binary.
extern const std::string_view k_ca_bundle;

} // namespace cvk::backend
