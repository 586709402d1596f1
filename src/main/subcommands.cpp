#include "main/subcommands.hpp"

#include "commands/fetch_current.hpp"
#include "commands/identity.hpp"
#include "commands/init.hpp"
#include "commands/keygen.hpp"
#include "commands/prepare.hpp"
#include "commands/release.hpp"
#include "commands/verify.hpp"
#include "commands/zephyr.hpp"

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

namespace cvk::app {

namespace {

using namespace arguments;

// One subcommand: its name and help as the parser shows them, its options declared into its record, and the
// command that runs it with the parsed record.
template <typename Cmds> struct Row {
  // Views are enough for the texts, since the table fills them from string literals, which live as
  // long as the program.
  std::string_view name;
  std::string_view help;
  // A plain function pointer, which the rows fill with lambdas. They must stay without captures,
  // because only such a lambda converts to a pointer. The fields of the record are passed by
  // reference, so parsed values have a place to go.
  void (*declare)(Options&, Cmds&);
  // The command gets the whole options as well as its own record, so it can also read what was
  // given outside the subcommand. A command's signature has to match this one, or its row does not
  // compile.
  Status (*run)(const Cli&, const Cmds&);
};

// Shared by the rows whose --json has this meaning; verify words its own.
constexpr const char* k_json_help = "One JSON document on standard output; the usual lines go to standard error";
constexpr const char* k_release_name_help =
    "(Optional) Display name of this release. If none set, it will default to the manifest's unique id";
// Upper bounds handed to the parser with the options below; the lower bounds differ, 1 for
// transfers and 0 for retries.
constexpr unsigned k_max_transfers = 64;
constexpr unsigned k_max_retries = 100;
// The waiting itself is done elsewhere, so a change of the retry rules there needs this text
// changed too. As worded, six retries would wait 1, 2, 4, 8, 16 and 30 seconds, 61 in all, the
// last one held at the limit.
constexpr const char* k_retries_help =
    "(Optional) How often a payload upload or a GET request is tried again after a refused or reset connection, a "
    "stall, a time-out, or a status of 408, 429, 500, 502, 503 or 504, waiting 1, 2, 4 ... seconds (at most 30) in "
    "between. Other requests are never tried again";

// Shared by the rows that offer --retries, so that name, help and range stay the same in each.
// Zero is in the range and means a single attempt.
void retries(Options& o, unsigned& field) {
  o.count("--retries", "RETRIES", k_retries_help, field, 0, k_max_retries, "CORVANE_RETRIES");
}

// `what`: how the payloads move ("uploaded", "downloaded").
void transfers(Options& o, unsigned& field, std::string_view what) {
  // The conversion to std::string lets + join the pieces. The joined text is a temporary that ends
  // with this statement, so nothing may keep a view of it.
  o.count("--transfers", "TRANSFERS",
          "(Optional) How many payloads are " + std::string(what) + " at once; 1 for one after another", field, 1,
          k_max_transfers, "CORVANE_TRANSFERS");
}

constexpr const char* k_no_backup_help =
    "(Optional) Release without keeping the backend's current release as a backup: it is not checked, signed "
    "again or uploaded. The version check stays";

constexpr const char* k_incremental_help =
    "(Optional) Upload only the payloads that the backend's current release does not hold: a payload whose SHA-256 "
    "is that of a payload of the current release takes over its download URL instead of being uploaded again";

// The subcommands, in the order the help lists them. A new subcommand is a row here, its record in
// arguments/cli.hpp (and in `Subcommand`) and its command under src/commands.
constexpr std::tuple k_subcommands{
    Row<InitCmds>{
        "init", "Initialize a new Corvane update manifest and configuration",
        [](Options& o, InitCmds& c) {
          // Short names belong to one subcommand: -p is --persist here but --path in identity, and
          // -c is --config-path here but --config in verify.
          o.required_path("-p,--persist", "PERSIST", "Device path to use to store persistent data", c.persist);
          o.text("--device-name", "DEVICE_NAME",
                 "(Optional) Device name. If not set, a new ID will be automatically generated", c.device_name);
          o.optional_path("--identity", "IDENTITY",
                          "(Optional) If an identity file is used, this is the path on the device where it is stored",
                          c.identity);
          o.home_path("-c,--config-path", "CONFIG_PATH", "(Optional) Path where the configuration file is written",
                      c.config_path);
          o.flag("--pre-enroll",
                 "(Optional) Pre-enroll a device with Corvane Backend and append the new enrollment credentials into "
                 "the configuration file",
                 c.pre_enroll);
          o.flag("--clean", "(Optional) Remove local artifacts generated from previous init executions", c.clean);
          o.flag("--json", k_json_help, c.json);
          retries(o, c.retries);
        },
        commands::init},
    Row<PrepareCmds>{
        "prepare", "Prepare manifest with assets indicated",
        [](Options& o, PrepareCmds& c) {
          o.required_path("-t,--target", "TARGET",
                          "Target of release. Can either be a single file for rootfs system release or a folder "
                          "containing system tree. e.g. localfs/etc/config and localfs/opt/corp/bin",
                          c.target);
          o.optional_text("--pre-install", "PRE_INSTALL", "(Optional) Device path of pre-install script",
                          c.pre_install);
          o.optional_text("--post-install", "POST_INSTALL", "(Optional) Device path of post-install script",
                          c.post_install);
          o.optional_text("--post-reboot", "POST_REBOOT", "(Optional) Device path of post-reboot script",
                          c.post_reboot);
          o.path("-f,--file-base-path", "FILE_BASE_PATH",
                 "(Optional) Base path to use in file mode. Defaults to the current working directory '.', so all "
                 "paths are relative. but it's possible to set '/' or 'C:\\' to define absolute paths",
                 c.file_base_path);
          o.flag("--zip-target",
                 "(Optional) Zip target directory before uploading. CVK will automatically compress assets "
                 "individually with ZSTD, but this can be useful if your target directory has a large number of files",
                 c.zip_target);
          o.flag("--disable-compression", "(Optional) Disable ZSTD default payload compression", c.disable_compression);
          o.flag("--json", k_json_help, c.json);
        },
        commands::prepare},
    Row<ReleaseCmds>{
        "release", "Release manifest to Corvane Backend",
        [](Options& o, ReleaseCmds& c) {
          o.optional_text("-n,--name", "NAME", k_release_name_help, c.name);
          o.flag("--dry-run",
                 "(Optional) Run every check of the release (token, manifest, the version at the backend, every "
                 "payload against its hash) and print what it would upload, without uploading, signing, writing or "
                 "deleting anything",
                 c.dry_run);
          o.flag("--no-backup", k_no_backup_help, c.no_backup);
          o.flag("--incremental", k_incremental_help, c.incremental, "CORVANE_INCREMENTAL");
          o.flag("--json", k_json_help, c.json);
          transfers(o, c.transfers, "uploaded");
          retries(o, c.retries);
        },
        commands::release},
    Row<ZephyrCmds>{"zephyr", "Prepare and release a Zephyr application",
                    [](Options& o, ZephyrCmds& c) {
                      o.optional_text("-n,--name", "NAME", k_release_name_help, c.name);
                      o.required_path("-t,--target", "TARGET",
                                      "Target of release. This is the application binary that gets executed on the "
                                      "device",
                                      c.target);
                      o.flag("--clean", "(Optional) Remove local artifacts generated from previous executions",
                             c.clean);
                      o.flag("--no-backup", k_no_backup_help, c.no_backup);
                      o.flag("--json", k_json_help, c.json);
                      retries(o, c.retries);
                    },
                    commands::zephyr},
    Row<FetchCurrentCmds>{"fetch-current", "Fetch current manifest",
                          [](Options& o, FetchCurrentCmds& c) {
                            o.flag("--json", k_json_help, c.json);
                            retries(o, c.retries);
                          },
                          commands::fetch_current},
    Row<IdentityCmds>{
        "identity", "Generate a device specific identity file",
        [](Options& o, IdentityCmds& c) {
          o.text("--device-name", "DEVICE_NAME",
                 "(Optional) Device name. If not set, a new name will be automatically generated", c.device_name);
          o.flag("--pre-enroll",
                 "(Optional) Pre-enroll a device with Corvane Backend and append the new enrollment credentials into "
                 "the identity file",
                 c.pre_enroll);
          o.home_path("-p,--path", "PATH", "(Optional) Location where the identity file is written", c.path);
          o.flag("--clean", "(Optional) Remove previously generated identity files", c.clean);
          o.flag("--json", k_json_help, c.json);
        },
        commands::identity},
    Row<KeygenCmds>{"keygen",
                    "Generate a new keypair for signing assets, and return the public key. If a keypair already "
                    "exists, simply return the existing public key",
                    [](Options& o, KeygenCmds& c) { o.flag("--json", k_json_help, c.json); }, commands::keygen},
    Row<VerifyCmds>{
        "verify",
        "Check a release as a device will: the manifest's signature, every payload's hash, and that every payload "
        "decodes",
        [](Options& o, VerifyCmds& c) {
          o.flag("--released",
                 "(Optional) Check the manifest that the backend currently releases for the tags, downloading its "
                 "payloads, instead of the local manifest",
                 c.released);
          o.optional_home_path("-c,--config", "CONFIG",
                               "(Optional) Device configuration file (config.json) whose public keys check the "
                               "signature. Without it, the key given with --public-key or the key of the signing "
                               "method is used",
                               c.config);
          // Not k_json_help: here the document replaces the lines, while that text promises them
          // on standard error.
          o.flag("--json", "(Optional) Print one JSON document instead of lines, for pipelines", c.json);
          transfers(o, c.transfers, "downloaded");
          retries(o, c.retries);
        },
        commands::verify},
};

// The options record's `Subcommand` holds one record per row, in the same order.
template <typename... Cmds> std::variant<Cmds...> records_of(const std::tuple<Row<Cmds>...>&);
// records_of is only named inside decltype, so it needs no body. Deduction strips Row from each
// element: a tuple of Row<InitCmds>, Row<PrepareCmds> and so on gives variant<InitCmds,
// PrepareCmds, ...>. A missing, extra or swapped row yields another type and stops the build.
static_assert(std::is_same_v<decltype(records_of(k_subcommands)), Subcommand>,
              "every subcommand record has one row, in the order of Subcommand");

} // namespace

std::vector<arguments::SubcommandSyntax> subcommand_syntax() {
  // The rows have different types, so no loop can walk them; std::apply passes them as a parameter
  // pack instead.
  return std::apply(
      [](const auto&... row) {
        // The braces expand the pack from left to right, which keeps the table's order in the
        // vector. The qualified name picks the function that builds one entry, not the enclosing
        // one of the same name.
        return std::vector<SubcommandSyntax>{arguments::subcommand_syntax(row.name, row.help, row.declare)...};
      },
      k_subcommands);
}

// Expects options that are already parsed, since the record held in the variant decides what runs.
Status run_command(const arguments::Cli& options) {
  return std::visit(
      [&options](const auto& cmds) {
        using Cmds = std::remove_cvref_t<decltype(cmds)>;
        // Looking up by type needs no name comparison and cannot miss: std::get compiles only if
        // exactly one row has that type. With a KeygenCmds record, Cmds is KeygenCmds once const
        // and the reference are removed, the row is the keygen one, and commands::keygen is
        // called. The record passed is the one inside options, not a copy.
        return std::get<Row<Cmds>>(k_subcommands).run(options, cmds);
      },
      options.command);
}

} // namespace cvk::app
