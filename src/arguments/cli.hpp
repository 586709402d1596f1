#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cvk::arguments {

struct InitCmds {
  std::filesystem::path persist;
  std::string device_name = "mydevice";
  std::optional<std::filesystem::path> identity;
  std::filesystem::path config_path = "./config.json";
  bool pre_enroll = false;
  bool clean = false;
};

struct PrepareCmds {
  std::filesystem::path target;
  std::optional<std::string> pre_install;
  std::optional<std::string> post_install;
  std::optional<std::string> post_reboot;
  std::filesystem::path file_base_path = ".";
  bool zip_target = false;
  bool disable_compression = false;
};

struct ReleaseCmds {
  std::optional<std::string> name;
};

struct ZephyrCmds {
  std::optional<std::string> name;
  std::filesystem::path target;
  bool clean = false;
};

struct FetchCurrentCmds {};

struct IdentityCmds {
  std::string device_name = "myidentity";
  bool pre_enroll = false;
  std::filesystem::path path = "./identity.json";
  bool clean = false;
};

struct KeygenCmds {};

// The chosen subcommand with its arguments, in the order the help lists them.
using Subcommand = std::variant<InitCmds, PrepareCmds, ReleaseCmds, ZephyrCmds, FetchCurrentCmds, IdentityCmds,
                                KeygenCmds>;

// The options record of one run.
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

// Store the run's options record; a second call is an internal fault and aborts.
void store_cli(Cli cli);
// The stored options record; reading it before it is stored is an internal fault and aborts.
const Cli& cli();
// Whether the running subcommand is `zephyr`.
bool running_zephyr();

namespace testing {
// Replace the stored record (tests only: they run many commands in one process).
void replace_cli(Cli cli);
} // namespace testing

} // namespace cvk::arguments
