#include "arguments/parse.hpp"

#include "util/secrets.hpp"
#include "util/text.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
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

// The stock help printer with the tool's name and version heading the top-level help, and the environment
// variables of the options (the parser reads none of them itself).
class HelpFormatter : public CLI::Formatter {
public:
  std::string make_description(const CLI::App* app) const override {
    std::string head = app->get_parent() == nullptr ? std::string(k_version_line) + "\n" : std::string();
    return head + CLI::Formatter::make_description(app);
  }

  std::string make_option_opts(const CLI::Option* option) const override {
    std::string opts = CLI::Formatter::make_option_opts(option);
    auto shown = m_environment.find(option);
    if (shown == m_environment.end()) return opts;
    return opts + " (" + get_label("Env") + ":" + shown->second + ")";
  }

  // Show `variables` ("A" or "A or B") as where `option` comes from when it is not given.
  void show_environment(const CLI::Option* option, std::string variables) {
    m_environment[option] = std::move(variables);
  }

private:
  std::map<const CLI::Option*, std::string> m_environment;
};

// The usage line of the deepest subcommand that the parser had entered, for usage errors about any option of
// the line (`app` may be the subcommand whose option it is).
std::string usage_of(const CLI::App& app) {
  const CLI::App* at = &app;
  while (at->get_parent() != nullptr)
    at = at->get_parent();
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

// A setting of the environment that cannot be used: the command line itself is fine, so no usage follows.
std::string setting_error(const std::string& message) { return "error: " + message + "\n"; }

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
ParseOutcome help_command(const CLI::App& app, const std::vector<std::string>& topics) {
  const CLI::App* at = &app;
  std::string name = k_program;
  for (const std::string& topic : topics) {
    try {
      at = at->get_subcommand(topic);
    } catch (const CLI::OptionNotFound&) {
      return ParseExit{2, {}, usage_error(app, "The subcommand '" + topic + "' wasn't recognized")};
    }
    name += " " + topic;
  }
  return ParseExit{0, app.get_formatter()->make_help(at, name, CLI::AppFormatMode::Normal), {}};
}

} // namespace

// How an environment variable that is set but empty counts.
enum class EmptyVariable {
  is_value, // an empty value (an empty password, for one)
  is_unset, // as if it were not set (a setting cleared in a project's .env)
};

// Every option is declared once, bound to the field of the record it fills. The parser writes the raw text
// into storage kept here; once parsing is done, `finish` converts the texts of the chosen subcommand (and
// of the global options) into their fields, refusing invalid values as usage errors. The environment variables
// are read here too, not by the parser, so that a refused value names where it came from: the option as typed,
// or the variable.
class Binder {
public:
  explicit Binder(HelpFormatter& formatter) : m_formatter(&formatter) {}

  // A text option, absent unless given (or set in `env`, where an empty value counts as `empty` says).
  CLI::Option* optional_text(CLI::App& app, const std::string& names, const char* value_name, std::string_view help,
                             std::optional<std::string>& field, const char* env = nullptr,
                             EmptyVariable empty = EmptyVariable::is_value) {
    std::string& raw = storage();
    CLI::Option* option = add(app, names, raw, value_name, help, env);
    bind(app, [this, &app, option, &raw, &field, empty]() -> std::optional<std::string> {
      field = given_or_env(option, raw, empty);
      if (field && !is_valid_utf8(*field)) return invalid(app, option, "invalid UTF-8");
      return std::nullopt;
    });
    return option;
  }

  // A secret text option: given, else set in `env` (an empty value still counts), else the first line of the
  // file that `file_env` names (`what` says what it holds, for the messages about that file). `fault`, when
  // given, says why a value cannot be used (or nothing when it can).
  CLI::Option* secret_text(CLI::App& app, const std::string& names, const char* value_name, std::string_view help,
                           std::optional<std::string>& field, const char* env, const char* file_env, const char* what,
                           std::optional<std::string> (*fault)(const std::string&) = nullptr) {
    std::string& raw = storage();
    CLI::Option* option = add(app, names, raw, value_name, help, env);
    m_formatter->show_environment(option, std::string(env) + " or " + file_env);
    m_secrets.push_back(option);
    bind(app, [this, &app, option, &raw, &field, file_env, what, fault]() -> std::optional<std::string> {
      field = given_or_env(option, raw, EmptyVariable::is_value);
      std::string from_file; // the variable and the path, when the value is the file's
      if (!field) {
        const char* path = std::getenv(file_env);
        if (path == nullptr || *path == '\0') return std::nullopt;
        auto expanded = expand_home_prefix(path);
        auto read = expanded ? read_secret_file(*expanded) : Result<std::string>(std::unexpected(expanded.error()));
        if (!read) {
          // The message names the file itself.
          const std::string words = without_file(read.error()).message();
          const std::string reason = words.empty() ? "no home directory" : words;
          return setting_error("cannot read " + std::string(what) + " from " + file_env + " " +
                               debug_quoted(lossy_utf8(path)) + ": " + reason);
        }
        field = std::move(*read);
        from_file = std::string(file_env) + " " + debug_quoted(lossy_utf8(path));
      }
      std::optional<std::string> refused =
          is_valid_utf8(*field) ? std::nullopt : std::optional<std::string>("invalid UTF-8");
      if (!refused && fault != nullptr) refused = fault(*field);
      if (!refused) return std::nullopt;
      // The value itself is never shown.
      if (!from_file.empty())
        return setting_error("cannot use " + std::string(what) + " from " + from_file + ": " + *refused);
      return invalid(app, option, *refused);
    });
    return option;
  }

  // A text option with a default, shown in the help; `field` holds the default. A value set in `env` (not empty)
  // takes the default's place; when `env_choices` are given, it must be one of them (a value on the command line
  // is left to the command that uses it).
  CLI::Option* text(CLI::App& app, const std::string& names, const char* value_name, std::string_view help,
                    std::string& field, const char* env = nullptr, std::vector<std::string> env_choices = {}) {
    std::string& raw = storage(field);
    CLI::Option* option = add(app, names, raw, value_name, help, env)->default_str(field);
    bind(app,
         [this, &app, option, &raw, &field, env, choices = std::move(env_choices)]() -> std::optional<std::string> {
           const std::optional<std::string> set = given_or_env(option, raw, EmptyVariable::is_unset);
           if (set) raw = *set;
           if (!is_valid_utf8(raw)) return invalid(app, option, "invalid UTF-8");
           if (set && option->count() == 0 && !choices.empty() &&
               std::find(choices.begin(), choices.end(), raw) == choices.end()) {
             std::string expected;
             for (std::size_t i = 0; i < choices.size(); ++i)
               expected += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
             return setting_error("Invalid value for " + option->get_name() + ", set by " + env + ": " +
                                  debug_quoted(raw) + " (expected " + expected + ")");
           }
           field = raw;
           return std::nullopt;
         });
    return option;
  }

  // A path option used as written: required, or with the default that `field` holds.
  CLI::Option* path(CLI::App& app, const std::string& names, const char* value_name, std::string_view help,
                    std::filesystem::path& field, bool required = false) {
    std::string& raw = storage(field.native());
    CLI::Option* option = add(app, names, raw, value_name, help);
    if (required) {
      option->required();
    } else {
      option->default_str(raw);
    }
    bind(app, [&raw, &field]() -> std::optional<std::string> {
      field = raw;
      return std::nullopt;
    });
    return option;
  }

  // A path option used as written, absent unless given.
  CLI::Option* optional_path(CLI::App& app, const std::string& names, const char* value_name, std::string_view help,
                             std::optional<std::filesystem::path>& field) {
    std::string& raw = storage();
    CLI::Option* option = add(app, names, raw, value_name, help);
    bind(app, [option, &raw, &field]() -> std::optional<std::string> {
      if (option->count() > 0) field = raw;
      return std::nullopt;
    });
    return option;
  }

  // A home-expanded path option with the default that `field` holds, or the value of `env` when it is set and not
  // empty.
  CLI::Option* home_path(CLI::App& app, const std::string& names, const char* value_name, std::string_view help,
                         std::filesystem::path& field, const char* env = nullptr) {
    std::string& raw = storage(field.native());
    CLI::Option* option = add(app, names, raw, value_name, help, env)->default_str(raw);
    bind(app, [this, &app, option, &raw, &field]() {
      if (auto set = given_or_env(option, raw, EmptyVariable::is_unset)) raw = *set;
      return expand(app, option, raw, field);
    });
    return option;
  }

  // A home-expanded path option, absent unless given (or set in `env`).
  CLI::Option* optional_home_path(CLI::App& app, const std::string& names, const char* value_name,
                                  std::string_view help, std::optional<std::filesystem::path>& field, const char* env) {
    std::string& raw = storage();
    CLI::Option* option = add(app, names, raw, value_name, help, env);
    bind(app, [this, &app, option, &raw, &field]() -> std::optional<std::string> {
      std::optional<std::string> text = given_or_env(option, raw, EmptyVariable::is_value);
      if (!text) return std::nullopt;
      return expand(app, option, *text, field.emplace());
    });
    return option;
  }

  // A whole number from `min` to `max`, with the default that `field` holds (or the value of `env` when it is set
  // and not empty).
  CLI::Option* count(CLI::App& app, const std::string& names, const char* value_name, std::string_view help,
                     unsigned& field, unsigned min, unsigned max, const char* env) {
    std::string& raw = storage();
    CLI::Option* option = add(app, names, raw, value_name, help, env)->default_str(std::to_string(field));
    bind(app, [this, &app, option, &raw, &field, min, max]() -> std::optional<std::string> {
      std::optional<std::string> text = given_or_env(option, raw, EmptyVariable::is_value);
      if (!text || (text->empty() && option->count() == 0)) return std::nullopt;
      unsigned value = 0;
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
      if (ec != std::errc() || end != text->data() + text->size() || value < min || value > max) {
        return invalid(app, option,
                       "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max));
      }
      field = value;
      return std::nullopt;
    });
    return option;
  }

  void flag(CLI::App& app, const std::string& names, std::string_view help, bool& field) {
    app.add_flag(names, field, help_text(help));
  }

  // A switch that the environment variable `env` can turn on. The parser does not read the variable: its own
  // reading takes "yes", "on" and more, and names the option where a value is wrong, not the variable.
  void flag(CLI::App& app, const std::string& names, std::string_view help, bool& field, const char* env) {
    CLI::Option* option = app.add_flag(names, field, help_text(help));
    m_formatter->show_environment(option, env);
    bind(app, [option, &field, env]() -> std::optional<std::string> {
      if (option->count() > 0) return std::nullopt;
      const char* set = std::getenv(env);
      const std::string_view value = set == nullptr ? std::string_view() : std::string_view(set);
      if (value == "1") {
        field = true;
      } else if (!value.empty() && value != "0") {
        return setting_error("Invalid value for " + option->get_name() + ", set by " + env + ": expected 1 or 0");
      }
      return std::nullopt;
    });
  }

  // A list of texts, one per occurrence in command-line order and never split; when the option is not given, the
  // value of `env` split at its commas (blanks around each item dropped, an empty item refused).
  CLI::Option* list(CLI::App& app, const std::string& names, const char* value_name, std::string_view help,
                    std::vector<std::string>& field, const char* env) {
    std::vector<std::string>& raw = m_lists.emplace_back();
    CLI::Option* option = app.add_option(names, raw, help_text(help))
                              ->type_name(value_name)
                              ->allow_extra_args(false)
                              ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    m_formatter->show_environment(option, env);
    bind(app, [&app, option, &raw, &field, env]() -> std::optional<std::string> {
      const bool given = option->count() > 0;
      if (given) {
        field = raw;
      } else if (const char* set = std::getenv(env); set != nullptr && *set != '\0') {
        field = split_list(set);
      }
      const std::string refused =
          "Invalid value for " + option->get_name() + (given ? "" : " (" + std::string(env) + ")");
      for (const std::string& item : field) {
        if (!is_valid_utf8(item))
          return given ? usage_error(app, refused + ": invalid UTF-8") : setting_error(refused + ": invalid UTF-8");
        if (item.empty() && !given) return setting_error(refused + ": an empty item (items are separated by commas)");
      }
      return std::nullopt;
    });
    return option;
  }

  // Whether `option` holds a secret (the token, the password).
  bool is_secret(const CLI::Option* option) const {
    return std::find(m_secrets.begin(), m_secrets.end(), option) != m_secrets.end();
  }

  // Convert the values of the global options and of the chosen subcommand, in the order they were declared;
  // the first usage error, if any.
  std::optional<std::string> finish(const CLI::App& top) const {
    for (const Bound& bound : m_bound) {
      if (bound.owner != &top && !bound.owner->parsed()) continue;
      if (auto error = bound.convert()) return error;
    }
    return std::nullopt;
  }

private:
  struct Bound {
    const CLI::App* owner;
    std::function<std::optional<std::string>()> convert;
  };

  std::string& storage(std::string initial = {}) { return m_storage.emplace_back(std::move(initial)); }

  CLI::Option* add(CLI::App& app, const std::string& names, std::string& raw, const char* value_name,
                   std::string_view help, const char* env = nullptr) {
    CLI::Option* option = app.add_option(names, raw, help_text(help))->type_name(value_name);
    if (env != nullptr) {
      m_variables[option] = env;
      m_formatter->show_environment(option, env);
    }
    return option;
  }

  // The environment variable of `option`, or nullptr.
  const char* variable_of(const CLI::Option* option) const {
    auto found = m_variables.find(option);
    return found == m_variables.end() ? nullptr : found->second;
  }

  void bind(const CLI::App& app, std::function<std::optional<std::string>()> convert) {
    m_bound.push_back(Bound{&app, std::move(convert)});
  }

  // The value typed on the command line, else the value of the option's variable when it is set (and not empty,
  // unless an empty value is still a value, as an empty password is).
  std::optional<std::string> given_or_env(const CLI::Option* option, const std::string& value,
                                          EmptyVariable empty) const {
    if (option->count() > 0) return value;
    const char* env = variable_of(option);
    const char* set = env == nullptr ? nullptr : std::getenv(env);
    if (set == nullptr || (*set == '\0' && empty == EmptyVariable::is_unset)) return std::nullopt;
    return std::string(set);
  }

  // "a, b,c" gives a, b and c.
  static std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> items;
    for (;;) {
      const std::size_t comma = text.find(',');
      std::string_view item = text.substr(0, comma);
      const std::size_t first = item.find_first_not_of(" \t");
      item = first == std::string_view::npos ? std::string_view() : item.substr(first);
      item = item.substr(0, item.find_last_not_of(" \t") + 1);
      items.emplace_back(item);
      if (comma == std::string_view::npos) return items;
      text.remove_prefix(comma + 1);
    }
  }

  // A refused value: the option, and the variable when the value is the variable's (not typed).
  std::string invalid(const CLI::App& app, const CLI::Option* option, std::string_view reason) const {
    std::string what = option->get_name();
    if (const char* env = variable_of(option); env != nullptr && option->count() == 0)
      what += ", set by " + std::string(env);
    return usage_error(app, "Invalid value for " + what + ": " + std::string(reason));
  }

  // Expand a home-expanded option's text; a refused value is a usage error naming the option's long name.
  std::optional<std::string> expand(const CLI::App& app, const CLI::Option* option, const std::string& text,
                                    std::filesystem::path& out) const {
    Result<std::filesystem::path> expanded = expand_home_prefix(text);
    if (!expanded) return invalid(app, option, expanded.error().message());
    out = std::move(*expanded);
    return std::nullopt;
  }

  HelpFormatter* m_formatter;
  std::deque<std::string> m_storage; // stable addresses: the parser writes into them
  std::deque<std::vector<std::string>> m_lists;
  std::vector<const CLI::Option*> m_secrets;
  std::map<const CLI::Option*, const char*> m_variables;
  std::vector<Bound> m_bound;
};

void Options::optional_text(const std::string& names, const char* value_name, std::string_view help,
                            std::optional<std::string>& field) {
  m_binder->optional_text(*m_app, names, value_name, help, field);
}

void Options::text(const std::string& names, const char* value_name, std::string_view help, std::string& field) {
  m_binder->text(*m_app, names, value_name, help, field);
}

void Options::required_path(const std::string& names, const char* value_name, std::string_view help,
                            std::filesystem::path& field) {
  m_binder->path(*m_app, names, value_name, help, field, true);
}

void Options::path(const std::string& names, const char* value_name, std::string_view help,
                   std::filesystem::path& field) {
  m_binder->path(*m_app, names, value_name, help, field);
}

void Options::optional_path(const std::string& names, const char* value_name, std::string_view help,
                            std::optional<std::filesystem::path>& field) {
  m_binder->optional_path(*m_app, names, value_name, help, field);
}

void Options::home_path(const std::string& names, const char* value_name, std::string_view help,
                        std::filesystem::path& field) {
  m_binder->home_path(*m_app, names, value_name, help, field);
}

void Options::optional_home_path(const std::string& names, const char* value_name, std::string_view help,
                                 std::optional<std::filesystem::path>& field) {
  m_binder->optional_home_path(*m_app, names, value_name, help, field, nullptr);
}

void Options::flag(const std::string& names, std::string_view help, bool& field) {
  m_binder->flag(*m_app, names, help, field);
}

void Options::flag(const std::string& names, std::string_view help, bool& field, const char* env) {
  m_binder->flag(*m_app, names, help, field, env);
}

void Options::count(const std::string& names, const char* value_name, std::string_view help, unsigned& field,
                    unsigned min, unsigned max, const char* env) {
  m_binder->count(*m_app, names, value_name, help, field, min, max, env);
}

namespace {

// A token goes into the Authorization header of every request: a control character would end the header
// line (or inject another), so it is refused before anything is sent. The token itself is never shown.
std::optional<std::string> token_fault(const std::string& token) {
  bool control = false;
  for (char c : token)
    control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  if (!control) return std::nullopt;
  std::string reason = "the token holds a control character (such as a carriage return or line feed), which "
                       "cannot be sent in a request header";
  if (token.ends_with('\r')) reason += "; a token read from a file with Windows line endings ends in one";
  return reason;
}

void add_global_options(CLI::App& app, Binder& b, Cli& cli) {
  b.secret_text(app, "--token", "TOKEN", "Credentials used to authenticate against Corvane's Backend {n}", cli.token,
                "CORVANE_TOKEN", "CORVANE_TOKEN_FILE", "the token", token_fault);
  b.optional_home_path(app, "-s,--secret-key", "SECRET_KEY", "Path to secret key used for signing assets{n}",
                       cli.secret_key, "CORVANE_KEY");
  b.secret_text(app, "-p,--password", "PASSWORD",
                "Password used to protect secret key. If none provided, user will be prompted {n}", cli.password,
                "CORVANE_KEY_PASS", "CORVANE_KEY_PASS_FILE", "the key's password");
  // The settings a project keeps in one place (a .env, a CI's variables): an empty variable counts as unset.
  b.text(app, "--signing-method", "SIGNING_METHOD",
         "Signing method to use. Can be \"local\" for local minisign key, \"remote\" for Corvane KMS{n}, "
         "or \"external\" for using an external signing command",
         cli.signing_method, "CORVANE_SIGNING_METHOD", {"local", "remote", "external"});
  b.optional_text(app, "--external-sign", "EXTERNAL_SIGN",
                  "(Optional) External signing command to use if signing-method specified as \"external\" The "
                  "command will be executed with the asset file to sign as the last argument, and should return the "
                  "signature in the first line of stdout",
                  cli.external_sign, "CORVANE_EXTERNAL_SIGN", EmptyVariable::is_unset);
  b.optional_text(app, "--public-key", "PUBLIC_KEY", "(Optional) Public key to use if using an external signing method",
                  cli.public_key, "CORVANE_PUBLIC_KEY", EmptyVariable::is_unset);
  b.home_path(app, "-m,--manifest-path", "MANIFEST_PATH", "Path used to fetch manifest{n}", cli.manifest_path,
              "CORVANE_MANIFEST_PATH");
  b.list(app, "-t,--tags", "TAGS",
         "(Optional) Tags for this release bundle.  {n} Tags are used to filter releases on the Corvane Backend. {n} "
         "NOTE: This option only applies to the fetch-current and release commands, and is ignored by all other "
         "commands",
         cli.tags, "CORVANE_TAGS");
}

} // namespace

namespace {

// The global options' names and shapes, from their own declarations, so that a new secret option is never
// skipped.
struct GlobalShapes {
  std::deque<std::string> names; // what the shapes' names point into
  std::vector<OptionShape> shapes;
};

GlobalShapes global_option_shapes() {
  CLI::App app;
  HelpFormatter formatter;
  Binder binder(formatter);
  Cli unused;
  add_global_options(app, binder, unused);
  GlobalShapes out;
  for (const CLI::Option* option : app.get_options()) {
    const bool takes_value = option->get_type_size() != 0;
    for (const std::string& name : option->get_lnames())
      out.shapes.push_back({out.names.emplace_back("--" + name), takes_value, binder.is_secret(option)});
    for (const std::string& name : option->get_snames())
      out.shapes.push_back({out.names.emplace_back("-" + name), takes_value, binder.is_secret(option)});
  }
  return out;
}

// The values given to a secret option anywhere on the command line ("--token V", "--token=V", "-pV", "-p=V",
// "-p V"), also after a subcommand, where the option is refused and the usage error quotes what follows it. A
// subcommand's own option of the same letter is taken too: hiding its value as well costs nothing.
std::vector<std::string> secret_values_anywhere(const std::vector<std::string>& args) {
  const GlobalShapes globals = global_option_shapes();
  std::vector<std::string> values;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view text(args[i]);
    if (text.size() < 2 || text[0] != '-' || text == "--") continue;
    const bool long_form = text[1] == '-';
    const std::size_t equals = text.find('=');
    const std::string_view name = long_form ? text.substr(0, equals) : text.substr(0, 2);
    const auto shape = std::find_if(globals.shapes.begin(), globals.shapes.end(),
                                    [&](const OptionShape& s) { return s.name == name && s.secret; });
    if (shape == globals.shapes.end()) continue;
    std::string_view value;
    if (long_form && equals != std::string_view::npos) {
      value = text.substr(equals + 1);
    } else if (!long_form && text.size() > 2) {
      value = text.substr(text[2] == '=' ? 3 : 2);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    if (!value.empty()) values.emplace_back(value);
  }
  // Longest first, so that a value holding another is hidden whole.
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return values;
}

// `message` with every secret value given on the command line shown as "***". A value of a few characters is
// hidden only where it stands as a word of its own, so that it does not take letters out of the message's words.
std::string without_secret_values(std::string message, const std::vector<std::string>& secrets) {
  constexpr std::size_t k_short = 3;
  constexpr std::string_view k_mask = "***";
  const auto is_gap = [](char c) { return c == ' ' || c == '\n' || c == '=' || c == '\''; };
  for (const std::string& secret : secrets) {
    for (std::size_t at = message.find(secret); at != std::string::npos; at = message.find(secret, at)) {
      const bool whole = (at == 0 || is_gap(message[at - 1])) &&
                         (at + secret.size() == message.size() || is_gap(message[at + secret.size()]));
      if (secret.size() < k_short && !whole) {
        at += secret.size();
        continue;
      }
      message.replace(at, secret.size(), k_mask);
      at += k_mask.size();
    }
  }
  return message;
}

} // namespace

namespace {

ParseOutcome parse_arguments_as_given(const std::vector<std::string>& raw_args,
                                      std::span<const SubcommandSyntax> subcommands) {
  CLI::App app(k_about, k_program);
  auto formatter = std::make_shared<HelpFormatter>();
  app.formatter(formatter);
  app.set_help_flag("-h,--help", "Print help information");
  app.set_version_flag("-V,--version", k_version_line, "Print version information");
  app.require_subcommand(0, 1);
  Binder binder(*formatter);
  Cli cli;
  add_global_options(app, binder, cli);
  // Each subcommand with the record it parses into, in the order the help lists them.
  std::vector<std::pair<const CLI::App*, std::function<Subcommand()>>> declared;
  for (const SubcommandSyntax& subcommand : subcommands) {
    CLI::App* sub = app.add_subcommand(std::string(subcommand.name), std::string(subcommand.help));
    Options options(*sub, binder);
    declared.emplace_back(sub, subcommand.declare(options));
  }
  std::vector<std::string> help_topics;
  CLI::App* help_app = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help_app->add_option("SUBCOMMAND", help_topics, "The subcommand whose help to print");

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

  if (help_app->parsed()) return help_command(app, help_topics);
  auto chosen = std::find_if(declared.begin(), declared.end(), [](const auto& d) { return d.first->parsed(); });
  if (chosen == declared.end()) {
    return ParseExit{2, {}, app.get_formatter()->make_help(&app, k_program, CLI::AppFormatMode::Normal)};
  }
  if (auto error = binder.finish(app)) return ParseExit{2, {}, *error};
  // A --signing-method typed on the command line wins over CORVANE_EXTERNAL_SIGN: the variable's command is not
  // used then, so it does not switch the method to "external" (a typed --external-sign still does).
  if (app.get_option("--signing-method")->count() > 0 && app.get_option("--external-sign")->count() == 0 &&
      cli.signing_method != "external") {
    cli.external_sign.reset();
  }
  cli.command = chosen->second();
  return cli;
}

} // namespace

ParseOutcome parse_arguments(const std::vector<std::string>& raw_args, std::span<const SubcommandSyntax> subcommands) {
  ParseOutcome outcome = parse_arguments_as_given(raw_args, subcommands);
  // A usage error quotes the arguments it could not place: a token or password among them is not shown (a CI's
  // log keeps what a command writes to standard error).
  if (auto* exit = std::get_if<ParseExit>(&outcome); exit != nullptr && !exit->err.empty()) {
    exit->err = without_secret_values(std::move(exit->err), secret_values_anywhere(raw_args));
  }
  return outcome;
}

void hide_secret_arguments(int argc, char** argv) {
  const GlobalShapes globals = global_option_shapes();
  hide_secret_values(argc, argv, globals.shapes);
}

Cli parse_command_line(int argc, char** argv, std::span<const SubcommandSyntax> subcommands) {
  std::vector<std::string> args(argv, argv + argc);
  ParseOutcome outcome = parse_arguments(args, subcommands);
  if (auto* cli = std::get_if<Cli>(&outcome)) {
    hide_secret_arguments(argc, argv);
    return std::move(*cli);
  }
  const auto& exit = std::get<ParseExit>(outcome);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  // A usage error may quote an argument, which may hold anything a script passed on.
  const std::string err = escape_controls(exit.err, LineFeeds::kept);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.status);
}

} // namespace cvk::arguments
