#pragma once

#include "manifest/manifest.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace cvk::manifest {

// The JSON names of the update states, in the order of the enumeration.
inline constexpr std::array<std::string_view, 15> k_status_names = {
    "None",
    "PendingReboot",
    "PendingRestart",
    "Started",
    "FailUnknown",
    "FailDownload",
    "FailInstall",
    "FailReboot",
    "Pass",
    "FailPreInstall",
    "FailPostInstall",
    "FailStage",
    "BlockedDowngrade",
    "BlockedInvalid",
    "Inhibited",
};

// The JSON name of `status`.
inline std::string_view status_name(UpdateStatus status) { return k_status_names[static_cast<std::size_t>(status)]; }

// The state named exactly `name`, or nothing.
inline std::optional<UpdateStatus> status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < k_status_names.size(); ++i) {
    if (k_status_names[i] == name) return static_cast<UpdateStatus>(i);
  }
  return std::nullopt;
}

} // namespace cvk::manifest
