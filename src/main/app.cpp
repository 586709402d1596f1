#include "main/app.hpp"

#include "arguments/parse.hpp"
#include "commands/prepare.hpp"
#include "backend/release.hpp"
#include "backend/retrieval.hpp"
#include "main/device_file.hpp"
#include "main/identity.hpp"
#include "main/init.hpp"
#include "signing/keys.hpp"
#include "util/files.hpp"

#include <cstdio>
#include <utility>

namespace cvk::app {

namespace {

template <typename... Fs> struct Overloaded : Fs... { using Fs::operator()...; };

} // namespace

int run_main(int argc, const char* const* argv) {
  arguments::Cli cli = arguments::parse_command_line(argc, argv);
  if (cli.external_sign && cli.signing_method != "external") {
    print_line("External signing command provided, switching signing method to 'external'");
    cli.signing_method = "external";
  }
  arguments::store_cli(std::move(cli));

  Status status = run_command(arguments::cli());
  if (status) return 0;
  std::string report = format_error_report(status.error());
  std::fflush(stdout);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}

Status run_command(const arguments::Cli& cli) {
  return std::visit(Overloaded{
                        [](const arguments::InitCmds& cmds) { return init_command(cmds); },
                        [](const arguments::PrepareCmds& cmds) { return commands::prepare(cmds); },
                        [](const arguments::ReleaseCmds& cmds) { return backend::release(cmds); },
                        [](const arguments::ZephyrCmds& cmds) { return zephyr_sequence(cmds); },
                        [](const arguments::FetchCurrentCmds&) { return backend::fetch_current_manifest(); },
                        [](const arguments::IdentityCmds& cmds) { return identity_command(cmds); },
                        [](const arguments::KeygenCmds&) -> Status {
                          CVK_TRY(signing::provide_public_key());
                          return {};
                        },
                    },
                    cli.command);
}

Status zephyr_sequence(const arguments::ZephyrCmds& cmds) {
  if (cmds.clean) {
    print_line("Removing any stale manifest files");
    remove_stale_file(arguments::cli().manifest_path);
  }
  CVK_TRY(backend::ensure_manifest());

  arguments::PrepareCmds prepare;
  prepare.target = cmds.target;
  prepare.file_base_path = std::filesystem::path();
  CVK_TRY(commands::prepare(prepare));

  return backend::release(arguments::ReleaseCmds{cmds.name});
}

} // namespace cvk::app
