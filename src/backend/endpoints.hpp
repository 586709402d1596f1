#pragma once

#include <string_view>

namespace cvk::backend {

// The backend's paths. Requests go to the base URL followed directly by one of these.
inline constexpr std::string_view k_path_enrollment_tokens = "/device_enrollment_tokens";
inline constexpr std::string_view k_path_devices = "/devices";
inline constexpr std::string_view k_path_ota_files = "/ota_files";
inline constexpr std::string_view k_path_releases = "/releases";
inline constexpr std::string_view k_path_latest_manifest = "/releases/latest_manifest";
inline constexpr std::string_view k_path_signing_pubkey = "/tokens/ota_signing_pubkey";
inline constexpr std::string_view k_path_sign = "/tokens/ota_sign";

} // namespace cvk::backend
