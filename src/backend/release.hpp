#pragma once

#include "arguments/cli.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cvk::backend {

// The `release` subcommand (also the last step of `zephyr`).
Status release(const arguments::ReleaseCmds& cmds);

// Upload one payload file to "/ota_files" and return its download URL.
Result<std::string> upload_asset(std::string_view token, const std::filesystem::path& file);

// Upload the manifest file, and the backup manifest when given, to "/releases".
Status upload_manifests(std::string_view token, const std::optional<std::filesystem::path>& backup);

// A new ULID: 48-bit milliseconds then 80 random bits, 26 characters of Crockford base 32.
std::string new_ulid();

} // namespace cvk::backend
