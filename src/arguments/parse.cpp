#include "arguments/parse.hpp"

#include "util/text.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

namespace cvk::arguments {

namespace {

constexpr const char* k_program = "cvk";
constexpr const char* k_version_line = "Corvane Release Helper (CVK) " CVK_VERSION;

constexpr const char* k_about = "Manage Corvane assets, updates and developer workflow.\n"
                                "\n"
                                "Examples:\n"
                                "    Initialize:                            ./cvk init\n"
                                "    Prepare assets:                        ./cvk prepare -t=file-or-filetree\n"
                                "    Upload and release assets:             ./cvk release,\n"
                                "    Prepare and upload a Zephyr release:   ./cvk zephyr";

constexpr const char* k_release_name_help =
    "(Optional) Display name of this release. If none set, it will default to the manifest's unique id";

// Help texts mark forced line breaks with "{n}"; the help printer indents what follows a line feed.
std::string help_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 3) == "{n}") {
      out += '\n';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The stock help printer with the tool's name and version heading the top-level help.
class HelpFormatter : public CLI::Formatter {
public:
  std::string make_description(const CLI::App* app) const override {
    std::string head = app->get_parent() == nullptr ? std::string(k_version_line) + "\n" : std::string();
    return head + CLI::Formatter::make_description(app);
  }
};

// A home-expanded option: its text, where it came from and the option that reports a refused value.
struct HomePath {
  std::string text;
  CLI::Option* option = nullptr;
};

// Every value the parser fills, kept apart from the CLI11 objects that point into it.
struct Values {
  std::string token, secret_key, password, signing_method = "local", external_sign, public_key;
  std::string manifest_path = "./manifest.json";
  std::vector<std::string> tags;
  CLI::Option *o_token = nullptr, *o_secret_key = nullptr, *o_password = nullptr, *o_external_sign = nullptr,
              *o_public_key = nullptr, *o_manifest_path = nullptr;

  CLI::App *init = nullptr, *prepare = nullptr, *release = nullptr, *zephyr = nullptr, *fetch_current = nullptr,
           *identity = nullptr, *keygen = nullptr, *help = nullptr;

  std::string init_persist, init_device_name = "mydevice", init_identity, init_config_path = "./config.json";
  bool init_pre_enroll = false, init_clean = false;
  CLI::Option *o_init_identity = nullptr, *o_init_config_path = nullptr;

  std::string prepare_target, prepare_pre_install, prepare_post_install, prepare_post_reboot;
  std::string prepare_file_base_path = ".";
  bool prepare_zip_target = false, prepare_disable_compression = false;
  CLI::Option *o_pre_install = nullptr, *o_post_install = nullptr, *o_post_reboot = nullptr;

  std::string release_name;
  CLI::Option* o_release_name = nullptr;

  std::string zephyr_name, zephyr_target;
  bool zephyr_clean = false;
  CLI::Option* o_zephyr_name = nullptr;

  std::string identity_device_name = "myidentity", identity_path = "./identity.json";
  bool identity_pre_enroll = false, identity_clean = false;
  CLI::Option* o_identity_path = nullptr;

  std::vector<std::string> help_topics;
};

CLI::Option* text_option(CLI::App& app, const std::string& names, std::string& value, const char* value_name,
                         std::string_view help) {
  return app.add_option(names, value, help_text(help))->type_name(value_name);
}

CLI::Option* defaulted_option(CLI::App& app, const std::string& names, std::string& value, const char* value_name,
                              std::string_view help) {
  return text_option(app, names, value, value_name, help)->default_str(value);
}

void add_global_options(CLI::App& app, Values& v) {
  v.o_token =
      text_option(app, "--token", v.token, "TOKEN", "Credentials used to authenticate against Corvane's Backend {n}")
          ->envname("CORVANE_TOKEN");
  v.o_secret_key =
      text_option(app, "-s,--secret-key", v.secret_key, "SECRET_KEY", "Path to secret key used for signing assets{n}")
          ->envname("CORVANE_KEY");
  v.o_password = text_option(app, "-p,--password", v.password, "PASSWORD",
                             "Password used to protect secret key. If none provided, user will be prompted {n}")
                     ->envname("CORVANE_KEY_PASS");
  defaulted_option(app, "--signing-method", v.signing_method, "SIGNING_METHOD",
                   "Signing method to use. Can be \"local\" for local minisign key, \"remote\" for Corvane KMS{n}, "
                   "or \"external\" for using an external signing command");
  v.o_external_sign = text_option(
      app, "--external-sign", v.external_sign, "EXTERNAL_SIGN",
      "(Optional) External signing command to use if signing-method specified as \"external\" The command will be "
      "executed with the asset file to sign as the last argument, and should return the signature in the first "
      "line of stdout");
  v.o_public_key = text_option(app, "--public-key", v.public_key, "PUBLIC_KEY",
                               "(Optional) Public key to use if using an external signing method");
  v.o_manifest_path =
      defaulted_option(app, "-m,--manifest-path", v.manifest_path, "MANIFEST_PATH", "Path used to fetch manifest{n}");
  // One value per occurrence, in command-line order, never split at commas.
  app.add_option("-t,--tags", v.tags,
                 help_text("(Optional) Tags for this release bundle.  {n} Tags are used to filter releases on the "
                           "Corvane Backend. {n} NOTE: This option only applies to the fetch-current and release "
                           "commands, and is ignored by all other commands"))
      ->type_name("TAGS")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void add_subcommands(CLI::App& app, Values& v) {
  v.init = app.add_subcommand("init", "Initialize a new Corvane update manifest and configuration");
  text_option(*v.init, "-p,--persist", v.init_persist, "PERSIST", "Device path to use to store persistent data")
      ->required();
  defaulted_option(*v.init, "--device-name", v.init_device_name, "DEVICE_NAME",
                   "(Optional) Device name. If not set, a new ID will be automatically generated");
  v.o_init_identity =
      text_option(*v.init, "--identity", v.init_identity, "IDENTITY",
                  "(Optional) If an identity file is used, this is the path on the device where it is stored");
  v.o_init_config_path = defaulted_option(*v.init, "-c,--config-path", v.init_config_path, "CONFIG_PATH",
                                          "(Optional) Path where the configuration file is written");
  v.init->add_flag("--pre-enroll", v.init_pre_enroll,
                   "(Optional) Pre-enroll a device with Corvane Backend and append the new enrollment credentials "
                   "into the configuration file");
  v.init->add_flag("--clean", v.init_clean,
                   "(Optional) Remove local artifacts generated from previous init executions");

  v.prepare = app.add_subcommand("prepare", "Prepare manifest with assets indicated");
  text_option(*v.prepare, "-t,--target", v.prepare_target, "TARGET",
              "Target of release. Can either be a single file for rootfs system release or a folder containing "
              "system tree. e.g. localfs/etc/config and localfs/opt/corp/bin")
      ->required();
  v.o_pre_install = text_option(*v.prepare, "--pre-install", v.prepare_pre_install, "PRE_INSTALL",
                                "(Optional) Device path of pre-install script");
  v.o_post_install = text_option(*v.prepare, "--post-install", v.prepare_post_install, "POST_INSTALL",
                                 "(Optional) Device path of post-install script");
  v.o_post_reboot = text_option(*v.prepare, "--post-reboot", v.prepare_post_reboot, "POST_REBOOT",
                                "(Optional) Device path of post-reboot script");
  defaulted_option(*v.prepare, "-f,--file-base-path", v.prepare_file_base_path, "FILE_BASE_PATH",
                   "(Optional) Base path to use in file mode. Defaults to the current working directory '.', so all "
                   "paths are relative. but it's possible to set '/' or 'C:\\' to define absolute paths");
  v.prepare->add_flag("--zip-target", v.prepare_zip_target,
                      "(Optional) Zip target directory before uploading. CVK will automatically compress assets "
                      "individually with ZSTD, but this can be useful if your target directory has a large number "
                      "of files");
  v.prepare->add_flag("--disable-compression", v.prepare_disable_compression,
                      "(Optional) Disable ZSTD default payload compression");

  v.release = app.add_subcommand("release", "Release manifest to Corvane Backend");
  v.o_release_name = text_option(*v.release, "-n,--name", v.release_name, "NAME", k_release_name_help);

  v.zephyr = app.add_subcommand("zephyr", "Prepare and release a Zephyr application");
  v.o_zephyr_name = text_option(*v.zephyr, "-n,--name", v.zephyr_name, "NAME", k_release_name_help);
  text_option(*v.zephyr, "-t,--target", v.zephyr_target, "TARGET",
              "Target of release. This is the application binary that gets executed on the device")
      ->required();
  v.zephyr->add_flag("--clean", v.zephyr_clean, "(Optional) Remove local artifacts generated from previous executions");

  v.fetch_current = app.add_subcommand("fetch-current", "Fetch current manifest");

  v.identity = app.add_subcommand("identity", "Generate a device specific identity file");
  defaulted_option(*v.identity, "--device-name", v.identity_device_name, "DEVICE_NAME",
                   "(Optional) Device name. If not set, a new name will be automatically generated");
  v.identity->add_flag("--pre-enroll", v.identity_pre_enroll,
                       "(Optional) Pre-enroll a device with Corvane Backend and append the new enrollment "
                       "credentials into the identity file");
  v.o_identity_path = defaulted_option(*v.identity, "-p,--path", v.identity_path, "PATH",
                                       "(Optional) Location where the identity file is written");
  v.identity->add_flag("--clean", v.identity_clean, "(Optional) Remove previously generated identity files");

  v.keygen = app.add_subcommand("keygen", "Generate a new keypair for signing assets, and return the public key. If "
                                          "a keypair already exists, simply return the existing public key");

  v.help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  v.help->add_option("SUBCOMMAND", v.help_topics, "The subcommand whose help to print");
}

// The usage line of the deepest subcommand that the parser had entered, for usage errors.
std::string usage_of(const CLI::App& app) {
  const CLI::App* at = &app;
  std::string name = k_program;
  for (;;) {
    auto chosen = at->get_subcommands();
    if (chosen.empty()) break;
    at = chosen.front();
    name += " " + at->get_name();
  }
  return std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter())->make_usage(at, name);
}

std::string usage_error(const CLI::App& app, const std::string& message) {
  return "error: " + message + "\n\n" + usage_of(app) + "\nFor more information try --help\n";
}

std::optional<std::string> given(const CLI::Option* option, const std::string& value) {
  if (option->count() == 0) return std::nullopt;
  return value;
}

// The parser skips an environment variable that is set but empty; an empty value is still a value (an
// empty password, for one), so take it here.
std::optional<std::string> given_or_env(const CLI::Option* option, const std::string& value) {
  if (option->count() > 0) return value;
  if (const char* env = std::getenv(option->get_envname().c_str())) return std::string(env);
  return std::nullopt;
}

// Split "-X=value" into "-X" and "value": the parser keeps the "=" in a joined short option's value, while
// the tool's own help shows the form "-t=file-or-filetree".
std::vector<std::string> split_short_equals(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 4);
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i == 0 || options_ended) {
      out.push_back(arg);
      continue;
    }
    if (arg == "--") options_ended = true;
    if (arg.size() >= 3 && arg[0] == '-' && arg[1] != '-' && arg[2] == '=') {
      out.push_back(arg.substr(0, 2));
      out.push_back(arg.substr(3));
    } else {
      out.push_back(arg);
    }
  }
  return out;
}

// `cvk help [SUBCOMMAND...]`: the help of the named subcommand, or of the tool.
ParseOutcome help_command(const CLI::App& app, const Values& v) {
  const CLI::App* at = &app;
  std::string name = k_program;
  for (const std::string& topic : v.help_topics) {
    try {
      at = at->get_subcommand(topic);
    } catch (const CLI::OptionNotFound&) {
      return ParseExit{2, {}, usage_error(app, "The subcommand '" + topic + "' wasn't recognized")};
    }
    name += " " + topic;
  }
  return ParseExit{0, app.get_formatter()->make_help(at, name, CLI::AppFormatMode::Normal), {}};
}

// Expand a home-expanded option's text; a refused value is a usage error naming the option's long name.
std::optional<std::string> expand_option(const CLI::App& app, const CLI::Option* option, const std::string& text,
                                         std::filesystem::path& out) {
  Result<std::filesystem::path> expanded = expand_home_prefix(text);
  if (!expanded) {
    return usage_error(app, "Invalid value for " + option->get_name() + ": " + expanded.error().message());
  }
  out = std::move(*expanded);
  return std::nullopt;
}

// Text options (from the command line or the environment) go into JSON files, headers and messages as
// UTF-8 text; a value that is not valid UTF-8 is refused like any other invalid value. Paths are exempt:
// they are checked where they are written.
std::optional<std::string> invalid_text(const CLI::App& app, const Values& v) {
  const std::pair<const char*, const std::string*> texts[] = {
      {"--token", &v.token},
      {"--password", &v.password},
      {"--signing-method", &v.signing_method},
      {"--external-sign", &v.external_sign},
      {"--public-key", &v.public_key},
      {"--device-name", &v.init_device_name},
      {"--pre-install", &v.prepare_pre_install},
      {"--post-install", &v.prepare_post_install},
      {"--post-reboot", &v.prepare_post_reboot},
      {"--name", &v.release_name},
      {"--name", &v.zephyr_name},
      {"--device-name", &v.identity_device_name},
  };
  for (const auto& [name, text] : texts) {
    if (!is_valid_utf8(*text)) return usage_error(app, std::string("Invalid value for ") + name + ": invalid UTF-8");
  }
  for (const std::string& tag : v.tags) {
    if (!is_valid_utf8(tag)) return usage_error(app, "Invalid value for --tags: invalid UTF-8");
  }
  return std::nullopt;
}

ParseOutcome finish(const CLI::App& app, const Values& v) {
  if (v.help->parsed()) return help_command(app, v);
  if (app.get_subcommands().empty()) {
    return ParseExit{2, {}, app.get_formatter()->make_help(&app, k_program, CLI::AppFormatMode::Normal)};
  }
  if (auto err = invalid_text(app, v)) return ParseExit{2, {}, *err};

  Cli cli;
  cli.token = given_or_env(v.o_token, v.token);
  if (auto secret_key = given_or_env(v.o_secret_key, v.secret_key)) {
    if (auto err = expand_option(app, v.o_secret_key, *secret_key, cli.secret_key.emplace())) {
      return ParseExit{2, {}, *err};
    }
  }
  cli.password = given_or_env(v.o_password, v.password);
  cli.signing_method = v.signing_method;
  cli.external_sign = given(v.o_external_sign, v.external_sign);
  cli.public_key = given(v.o_public_key, v.public_key);
  if (auto err = expand_option(app, v.o_manifest_path, v.manifest_path, cli.manifest_path)) {
    return ParseExit{2, {}, *err};
  }
  cli.tags = v.tags;

  if (v.init->parsed()) {
    InitCmds cmds;
    cmds.persist = v.init_persist;
    cmds.device_name = v.init_device_name;
    if (v.o_init_identity->count() > 0) cmds.identity = v.init_identity;
    if (auto err = expand_option(app, v.o_init_config_path, v.init_config_path, cmds.config_path)) {
      return ParseExit{2, {}, *err};
    }
    cmds.pre_enroll = v.init_pre_enroll;
    cmds.clean = v.init_clean;
    cli.command = std::move(cmds);
  } else if (v.prepare->parsed()) {
    PrepareCmds cmds;
    cmds.target = v.prepare_target;
    cmds.pre_install = given(v.o_pre_install, v.prepare_pre_install);
    cmds.post_install = given(v.o_post_install, v.prepare_post_install);
    cmds.post_reboot = given(v.o_post_reboot, v.prepare_post_reboot);
    cmds.file_base_path = v.prepare_file_base_path;
    cmds.zip_target = v.prepare_zip_target;
    cmds.disable_compression = v.prepare_disable_compression;
    cli.command = std::move(cmds);
  } else if (v.release->parsed()) {
    cli.command = ReleaseCmds{given(v.o_release_name, v.release_name)};
  } else if (v.zephyr->parsed()) {
    cli.command = ZephyrCmds{given(v.o_zephyr_name, v.zephyr_name), v.zephyr_target, v.zephyr_clean};
  } else if (v.fetch_current->parsed()) {
    cli.command = FetchCurrentCmds{};
  } else if (v.identity->parsed()) {
    IdentityCmds cmds;
    cmds.device_name = v.identity_device_name;
    cmds.pre_enroll = v.identity_pre_enroll;
    if (auto err = expand_option(app, v.o_identity_path, v.identity_path, cmds.path)) return ParseExit{2, {}, *err};
    cmds.clean = v.identity_clean;
    cli.command = std::move(cmds);
  } else {
    cli.command = KeygenCmds{};
  }
  return cli;
}

} // namespace

ParseOutcome parse_arguments(const std::vector<std::string>& raw_args) {
  CLI::App app(k_about, k_program);
  Values v;
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_help_flag("-h,--help", "Print help information");
  app.set_version_flag("-V,--version", k_version_line, "Print version information");
  app.require_subcommand(0, 1);
  add_global_options(app, v);
  add_subcommands(app, v);

  std::vector<std::string> args = split_short_equals(raw_args);
  if (args.empty()) args.emplace_back(k_program);
  // CLI11 takes the arguments in reverse order, without the program name.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);

  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, app.help(), {}};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, app.help(), {}};
  } catch (const CLI::CallForVersion&) {
    return ParseExit{0, std::string(k_version_line) + "\n", {}};
  } catch (const CLI::ParseError& e) {
    return ParseExit{2, {}, usage_error(app, e.what())};
  }
  return finish(app, v);
}

Cli parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  ParseOutcome outcome = parse_arguments(args);
  if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const auto& exit = std::get<ParseExit>(outcome);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.status);
}

} // namespace cvk::arguments
