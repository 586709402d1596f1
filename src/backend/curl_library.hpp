#pragma once

#include <optional>
#include <string>

namespace cvk::backend {

// libcurl, with the libraries it needs for TLS, proxies and name resolution, is loaded when a command first
// reaches for the network, not when the program starts: a command that never sends a request (prepare with a
// local key, keygen, verify of a local manifest) keeps none of their pages resident. The functions of the
// library that `src/backend` calls are defined in curl_library.cpp and forward to the loaded library.

// Why libcurl cannot be used ("libcurl cannot be loaded: ..."), or nothing when it is loaded. Loads it on the
// first call.
std::optional<std::string> curl_library_problem();

} // namespace cvk::backend
