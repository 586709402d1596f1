#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cvk::arguments {

// How many transfers run at once when none is asked for.
inline constexpr unsigned k_default_transfers = 8;

// The options of the `init` subcommand.
struct InitCmds {
  std::filesystem::path persist;
  std::string device_name = "mydevice";
  std::optional<std::filesystem::path> identity;
  std::filesystem::path config_path = "./config.json";
  bool pre_enroll = false;
  bool clean = false;
  bool json = false;    // one JSON document on standard output; the usual lines go to standard error
  unsigned retries = 0; // how often a failed request is tried again
};

// The options of the `prepare` subcommand.
struct PrepareCmds {
  std::filesystem::path target;
  std::optional<std::string> pre_install;
  std::optional<std::string> post_install;
  std::optional<std::string> post_reboot;
  std::filesystem::path file_base_path = ".";
  bool zip_target = false;
  bool disable_compression = false;
  bool json = false; // one JSON document on standard output; the usual lines go to standard error
};

// The options of the `release` subcommand.
struct ReleaseCmds {
  std::optional<std::string> name;
  bool dry_run = false;   // check and print the plan, change nothing
  bool no_backup = false; // do not keep the current release as a re-signed backup
  bool json = false;      // one JSON document on standard output; the usual lines go to standard error
  unsigned transfers = k_default_transfers; // how many payloads are uploaded at once
  unsigned retries = 0;                     // how often a failed upload or download is tried again
  bool incremental = false;                 // payloads the current release holds (same hash) are not sent again
};

// The options of the `zephyr` subcommand.
struct ZephyrCmds {
  std::optional<std::string> name;
  std::filesystem::path target;
  bool clean = false;
  bool no_backup = false; // do not keep the current release as a re-signed backup
  bool json = false;      // one JSON document on standard output; the usual lines go to standard error
  unsigned retries = 0;   // how often a failed upload or download is tried again
};

// The options of the `fetch-current` subcommand.
struct FetchCurrentCmds {
  bool json = false;    // one JSON document on standard output; the usual lines go to standard error
  unsigned retries = 0; // how often a failed download is tried again
};

// The options of the `identity` subcommand.
struct IdentityCmds {
  std::string device_name = "myidentity";
  bool pre_enroll = false;
  std::filesystem::path path = "./identity.json";
  bool clean = false;
  bool json = false; // one JSON document on standard output; the usual lines go to standard error
};

// The options of the `keygen` subcommand.
struct KeygenCmds {
  bool json = false; // one JSON document on standard output; the usual lines go to standard error
};

// The options of the `verify` subcommand.
struct VerifyCmds {
  bool released = false;                       // check the backend's released manifest, not the local one
  std::optional<std::filesystem::path> config; // a device configuration file whose public keys check the signature
  bool json = false;                           // one JSON document instead of lines
  unsigned transfers = k_default_transfers;    // how many payloads are downloaded at once
  unsigned retries = 0;                        // how often a failed download is tried again
};

// The chosen subcommand with its arguments, in the order the help lists them.
using Subcommand = std::variant<InitCmds, PrepareCmds, ReleaseCmds, ZephyrCmds, FetchCurrentCmds, IdentityCmds,
                                KeygenCmds, VerifyCmds>;

// The options record of one run: the global options and the chosen subcommand with its own options. The
// process entry owns it; commands read it once and hand the services what they need.
struct Cli {
  std::optional<std::string> token;
  std::optional<std::filesystem::path> secret_key;
  std::optional<std::string> password;
  std::string signing_method = "local";
  std::optional<std::string> external_sign;
  std::optional<std::string> public_key;
  std::filesystem::path manifest_path = "./manifest.json";
  std::vector<std::string> tags;
  Subcommand command;
};

} // namespace cvk::arguments
