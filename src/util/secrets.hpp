#pragma once

#include "util/error.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace cvk {

// The longest first line that read_secret_file takes.
inline constexpr std::size_t k_max_secret_bytes = 64 * 1024;

// The secret kept in the file at `path` (a mounted secret, a CI's "file" variable, a pipe): its first line,
// without the line feed (or carriage return and line feed) that ends it; nothing after it is read. Fails with the
// system error when the file cannot be read, and with a message of its own when that line is empty or longer than
// k_max_secret_bytes.
Result<std::string> read_secret_file(const std::filesystem::path& path);

// One option of a command line, as far as hiding secret values needs to know it.
struct OptionShape {
  std::string_view name; // "--token", "-p"
  bool takes_value = false;
  bool secret = false;
};

// Overwrite with "x" the bytes of the values that the secret options among `options` were given in `argv`
// (argv[0] is the program), in the process's own argument memory, so that ps and /proc/PID/cmdline show
// "--token xxxx" from then on. The values take the forms "--name VALUE", "--name=VALUE", "-n VALUE", "-nVALUE"
// and "-n=VALUE". The scan stops at "--" and at the first argument that is neither an option nor an option's
// value (a subcommand's name, whose own options may reuse the letters); options not in `options` are flags.
void hide_secret_values(int argc, char** argv, std::span<const OptionShape> options);

} // namespace cvk
