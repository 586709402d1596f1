#include "main/app.hpp"

#include "arguments/parse.hpp"
#include "commands/fetch_current.hpp"
#include "commands/identity.hpp"
#include "commands/init.hpp"
#include "commands/keygen.hpp"
#include "commands/prepare.hpp"
#include "commands/release.hpp"
#include "commands/verify.hpp"
#include "commands/zephyr.hpp"
#include "util/files.hpp"

#include <cstdio>
#include <utility>

namespace cvk::app {

namespace {

template <typename... Fs> struct Overloaded : Fs... { using Fs::operator()...; };

} // namespace

int run_main(int argc, const char* const* argv) {
  arguments::Cli options = arguments::parse_command_line(argc, argv);
  if (options.external_sign && options.signing_method != "external") {
    print_line("External signing command provided, switching signing method to 'external'");
    options.signing_method = "external";
  }
  // From here on the options are read only: each command takes what it needs from them once, at its top.
  Status status = run_command(options);
  if (status) return 0;
  std::string report = format_error_report(status.error());
  std::fflush(stdout);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}

Status run_command(const arguments::Cli& options) {
  return std::visit(Overloaded{
                        [&](const arguments::InitCmds& cmds) { return commands::init(options, cmds); },
                        [&](const arguments::PrepareCmds& cmds) { return commands::prepare(options, cmds); },
                        [&](const arguments::ReleaseCmds& cmds) { return commands::release(options, cmds); },
                        [&](const arguments::ZephyrCmds& cmds) { return commands::zephyr(options, cmds); },
                        [&](const arguments::FetchCurrentCmds& cmds) { return commands::fetch_current(options, cmds); },
                        [&](const arguments::IdentityCmds& cmds) { return commands::identity(options, cmds); },
                        [&](const arguments::KeygenCmds&) { return commands::keygen(options); },
                        [&](const arguments::VerifyCmds& cmds) { return commands::verify(options, cmds); },
                    },
                    options.command);
}

} // namespace cvk::app
