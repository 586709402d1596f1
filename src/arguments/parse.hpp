#pragma once

#include "arguments/cli.hpp"
#include "util/error.hpp"
#include "util/home.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace CLI {
class App;
} // namespace CLI

namespace cvk::arguments {

class Binder;

// Declares the options of one subcommand, each bound to the field of the record it fills. Names are given as
// the parser takes them ("-t,--target"); help texts mark forced line breaks with "{n}". Text values must be
// UTF-8 and home-expanded paths must expand: a value refused here is a usage error naming the option.
class Options {
public:
  Options(CLI::App& app, Binder& binder) : m_app(&app), m_binder(&binder) {}

  // A text option, absent unless given.
  void optional_text(const std::string& names, const char* value_name, std::string_view help,
                     std::optional<std::string>& field);
  // A text option with a default, shown in the help; `field` holds the default.
  void text(const std::string& names, const char* value_name, std::string_view help, std::string& field);
  // A path option used as written that must be given.
  void required_path(const std::string& names, const char* value_name, std::string_view help,
                     std::filesystem::path& field);
  // A path option used as written, with the default that `field` holds.
  void path(const std::string& names, const char* value_name, std::string_view help, std::filesystem::path& field);
  // A path option used as written, absent unless given.
  void optional_path(const std::string& names, const char* value_name, std::string_view help,
                     std::optional<std::filesystem::path>& field);
  // A home-expanded path option with the default that `field` holds.
  void home_path(const std::string& names, const char* value_name, std::string_view help, std::filesystem::path& field);
  // A home-expanded path option, absent unless given.
  void optional_home_path(const std::string& names, const char* value_name, std::string_view help,
                          std::optional<std::filesystem::path>& field);
  // A switch, false unless present.
  void flag(const std::string& names, std::string_view help, bool& field);
  // A switch, false unless present or the environment variable `env` is "1" ("0" and an empty value leave it
  // off; any other value is refused, naming the variable).
  void flag(const std::string& names, std::string_view help, bool& field, const char* env);
  // A whole number from `min` to `max`, with the default that `field` holds, or the value of the environment
  // variable `env` when that is set and not empty.
  void count(const std::string& names, const char* value_name, std::string_view help, unsigned& field, unsigned min,
             unsigned max, const char* env);

private:
  CLI::App* m_app;
  Binder* m_binder;
};

// One subcommand as the parser sees it: its name, its help, and `declare`, which declares its options bound to
// a record of its own and returns what the options record's command becomes when this subcommand is chosen.
struct SubcommandSyntax {
  std::string_view name;
  std::string_view help;
  std::function<std::function<Subcommand()>(Options&)> declare;
};

// The syntax of a subcommand whose options `declare` binds to the fields of a `Cmds` record.
template <typename Cmds>
SubcommandSyntax subcommand_syntax(std::string_view name, std::string_view help, void (*declare)(Options&, Cmds&)) {
  return SubcommandSyntax{name, help, [declare](Options& options) -> std::function<Subcommand()> {
                            auto record = std::make_shared<Cmds>();
                            declare(options, *record);
                            return [record] { return Subcommand(*record); };
                          }};
}

// How a command line ends without running a subcommand: help, version or a usage error, with the texts
// for standard output and standard error and the exit status.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// The options record, or how the process ends instead.
using ParseOutcome = std::variant<Cli, ParseExit>;

// Parse `args` (args[0] is the program name) and the environment into the options record, or into the
// help, version or usage error that ends the process. `subcommands` are the subcommands in the order the help
// lists them.
ParseOutcome parse_arguments(const std::vector<std::string>& args, std::span<const SubcommandSyntax> subcommands);

// Parse the command line and the environment into the options record. A usage error, a help or a version
// request ends the process here (exit status 2, 0 and 0). Once parsed, the values of the token and the password
// are overwritten in `argv` (hide_secret_arguments).
Cli parse_command_line(int argc, char** argv, std::span<const SubcommandSyntax> subcommands);

// Overwrite the values of the global options that hold secrets (--token, -p/--password) in the process's own
// argument memory, so that ps and /proc/PID/cmdline no longer show them; the other arguments stay as given.
void hide_secret_arguments(int argc, char** argv);

} // namespace cvk::arguments
