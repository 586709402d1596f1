/*
 * Runs the command-line parser over tables of argument lists, environments and expected results.
 * `parse` puts the program name in front and hands the arguments on; the answer is a variant
 * holding either a filled `Cli` record or a `ParseExit` with a status and the texts for standard
 * output and standard error, so a test settles which one it got before it reads it. Records are
 * compared as text made by `render`, endings by their status and by pieces of their messages. The
 * parser reads environment variables, so a `ScopedEnv` has to stand before the call, mostly one
 * built on `k_clean_env`, to keep the settings of the machine out. The last tests go past parsing:
 * one checks how secrets are blanked in an argv array, the other replaces the home directory
 * lookup, which its fixture puts back.
 */
#include "arguments/parse.hpp"
#include "main/subcommands.hpp"
#include "util/secrets.hpp"

#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cvk::arguments {
namespace {

using test::ScopedEnv;
// Variables to set (or unset, for std::nullopt) for one scope.
using EnvVars = std::map<std::string, std::optional<std::string>>;

// A variable missing from this table would reach the tests from the developer's shell, so one that
// the parser starts to read has to be added here. HOME has a fixed value because expected results
// hold expanded paths: "~/env.key" becomes "/home/dev/env.key".
const EnvVars k_clean_env = {{"CORVANE_TOKEN", std::nullopt},
                             {"CORVANE_TOKEN_FILE", std::nullopt},
                             {"CORVANE_KEY", std::nullopt},
                             {"CORVANE_KEY_PASS", std::nullopt},
                             {"CORVANE_KEY_PASS_FILE", std::nullopt},
                             {"CORVANE_SIGNING_METHOD", std::nullopt},
                             {"CORVANE_EXTERNAL_SIGN", std::nullopt},
                             {"CORVANE_PUBLIC_KEY", std::nullopt},
                             {"CORVANE_MANIFEST_PATH", std::nullopt},
                             {"CORVANE_TAGS", std::nullopt},
                             {"CORVANE_TRANSFERS", std::nullopt},
                             {"CORVANE_RETRIES", std::nullopt},
                             {"HOME", "/home/dev"}};

// The clean environment with `vars` set (or unset) on top.
EnvVars clean_env_with(const EnvVars& vars) {
  EnvVars env = k_clean_env;
  // Assignment through `operator[]` replaces an entry that exists already, so a row may give its
  // own HOME in place of /home/dev, or unset a variable by mapping it to `std::nullopt`. An
  // `insert` would keep the old entry and ignore the row's value.
  for (const auto& [name, value] : vars)
    env[name] = value;
  return env;
}

// The quotes keep an empty value apart from an absent one: an empty string renders as '' and
// `std::nullopt` as a bare dash, while a value that is itself a dash renders as '-'. Several rows
// depend on that difference.
std::string opt(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "-"; }
std::string opt(const std::optional<std::filesystem::path>& v) { return v ? "'" + v->string() + "'" : "-"; }
std::string flag(bool b) { return b ? "1" : "0"; }

// A one-line rendering of every field, so a table row states the whole record it expects.
std::string render(const Cli& c) {
  // Global options come first, then the tags, then what the visitor gives for the chosen
  // subcommand, then " json" if it was asked for. The expected strings in the tables repeat this
  // layout letter by letter, so a change of a label or a space here has to be made there too. The
  // numbers of transfers and retries are left out; `TransfersAndRetries` compares those.
  std::string out = "token=" + opt(c.token) + " key=" + opt(c.secret_key) + " pass=" + opt(c.password) + " method='" +
                    c.signing_method + "' ext=" + opt(c.external_sign) + " pub=" + opt(c.public_key) + " manifest='" +
                    c.manifest_path.string() + "' tags=[";
  // Tags are joined with "|" and not with a comma because a tag may hold a comma itself: [a,b] is
  // one tag, [a|b] would be two.
  for (std::size_t i = 0; i < c.tags.size(); ++i)
    out += (i ? "|" : "") + c.tags[i];
  out += "] ";
  // There is one overload for each subcommand record and no catch-all, so a new alternative in the
  // command variant does not compile until it is rendered here. A catch-all could not be added in
  // place either, since a class local to a function may not have member templates.
  struct Visitor {
    std::string operator()(const InitCmds& i) const {
      return "init persist='" + i.persist.string() + "' name='" + i.device_name + "' identity=" + opt(i.identity) +
             " config='" + i.config_path.string() + "' pre=" + flag(i.pre_enroll) + " clean=" + flag(i.clean);
    }
    std::string operator()(const PrepareCmds& p) const {
      return "prepare target='" + p.target.string() + "' pre=" + opt(p.pre_install) + " post=" + opt(p.post_install) +
             " reboot=" + opt(p.post_reboot) + " base='" + p.file_base_path.string() + "' zip=" + flag(p.zip_target) +
             " nocomp=" + flag(p.disable_compression);
    }
    std::string operator()(const ReleaseCmds& r) const {
      return "release name=" + opt(r.name) + " dry=" + flag(r.dry_run) + " nobackup=" + flag(r.no_backup);
    }
    std::string operator()(const ZephyrCmds& z) const {
      return "zephyr name=" + opt(z.name) + " target='" + z.target.string() + "' clean=" + flag(z.clean) +
             " nobackup=" + flag(z.no_backup);
    }
    std::string operator()(const FetchCurrentCmds&) const { return "fetch-current"; }
    std::string operator()(const IdentityCmds& i) const {
      return "identity name='" + i.device_name + "' pre=" + flag(i.pre_enroll) + " path='" + i.path.string() +
             "' clean=" + flag(i.clean);
    }
    std::string operator()(const KeygenCmds&) const { return "keygen"; }
    std::string operator()(const VerifyCmds& v) const {
      return "verify released=" + flag(v.released) + " config=" + opt(v.config);
    }
  };
  // The generic lambda reads the same field from whichever record is held, so each subcommand
  // record has to have a `json` member for this to compile. The word is appended only when the
  // flag is set, which lets the rows without --json leave it out.
  bool json = std::visit([](const auto& cmds) { return cmds.json; }, c.command);
  return out + std::visit(Visitor{}, c.command) + (json ? " json" : "");
}

// Takes the arguments by value because it inserts the program name in front of them; the rows
// therefore start at the first real argument. The environment is read during this call, so the
// caller's `ScopedEnv` must exist by then.
ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "cvk");
  // Built on the first call and reused by the later ones, as the syntax of the subcommands does
  // not depend on the arguments or the environment of a row.
  static const std::vector<SubcommandSyntax> subcommands = app::subcommand_syntax();
  return parse_arguments(args, subcommands);
}

// What `render` gives for the global options when neither the command line nor the environment
// sets one. It ends with a space because the subcommand's part follows directly; rows that do set
// a global option spell out the whole prefix instead.
const std::string k_globals_default =
    "token=- key=- pass=- method='local' ext=- pub=- manifest='./manifest.json' tags=[] ";

// Comparing whole records catches an option that lands in the wrong field as well as one that is
// lost, since each row also states the fields that must keep their defaults.
TEST(Arguments, ParsedRecords) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string expected;
  };
  // The same short option means different things on the two sides of the subcommand, and several
  // rows rest on that. Before it, -p is the key's password and -t a tag; after it, -p is the
  // persist path of init or the path of identity, and -t the target of prepare or zephyr. So "-t a
  // prepare -t x" would give the tag "a" and the target "x".
  const Case cases[] = {
      // Defaults of every subcommand.
      {{"init", "-p", "/data"},
       {},
       k_globals_default + "init persist='/data' name='mydevice' identity=- config='./config.json' pre=0 clean=0"},
      {{"prepare", "-t", "rootfs.img"},
       {},
       k_globals_default + "prepare target='rootfs.img' pre=- post=- reboot=- base='.' zip=0 nocomp=0"},
      {{"release"}, {}, k_globals_default + "release name=- dry=0 nobackup=0"},
      {{"zephyr", "-t", "app.bin"}, {}, k_globals_default + "zephyr name=- target='app.bin' clean=0 nobackup=0"},
      {{"fetch-current"}, {}, k_globals_default + "fetch-current"},
      {{"identity"}, {}, k_globals_default + "identity name='myidentity' pre=0 path='./identity.json' clean=0"},
      {{"keygen"}, {}, k_globals_default + "keygen"},
      // Every option given, long and short forms, joined and separate values.
      {{"--token",
        "tok",
        "-s",
        "/k/key",
        "-p",
        "pw",
        "--signing-method",
        "remote",
        "--external-sign",
        "sign.sh",
        "--public-key",
        "RWQ",
        "-m",
        "m.json",
        "--tags",
        "a",
        "init",
        "--persist=/data",
        "--device-name",
        "dev 1",
        "--identity",
        "/etc/id.json",
        "-c",
        "out/config.json",
        "--pre-enroll",
        "--clean"},
       {},
       "token='tok' key='/k/key' pass='pw' method='remote' ext='sign.sh' pub='RWQ' manifest='m.json' tags=[a] "
       "init persist='/data' name='dev 1' identity='/etc/id.json' config='out/config.json' pre=1 clean=1"},
      {{"prepare", "-t=tree", "--pre-install", "/a.sh", "--post-install=/b.sh", "--post-reboot", "/c.sh", "-f", "/",
        "--zip-target", "--disable-compression"},
       {},
       k_globals_default + "prepare target='tree' pre='/a.sh' post='/b.sh' reboot='/c.sh' base='/' zip=1 nocomp=1"},
      {{"zephyr", "-n", "v1", "-tapp.bin", "--clean", "--no-backup"},
       {},
       k_globals_default + "zephyr name='v1' target='app.bin' clean=1 nobackup=1"},
      {{"release", "--name", "first release", "--dry-run", "--no-backup"},
       {},
       k_globals_default + "release name='first release' dry=1 nobackup=1"},
      {{"identity", "--device-name", "d\"q", "--pre-enroll", "-p", "id/x.json", "--clean"},
       {},
       k_globals_default + "identity name='d\"q' pre=1 path='id/x.json' clean=1"},
      // Every subcommand answers with one JSON document on --json.
      {{"init", "-p", "/d", "--json"},
       {},
       k_globals_default + "init persist='/d' name='mydevice' identity=- config='./config.json' pre=0 clean=0 json"},
      {{"prepare", "--json", "-t", "x"},
       {},
       k_globals_default + "prepare target='x' pre=- post=- reboot=- base='.' zip=0 nocomp=0 json"},
      {{"release", "--dry-run", "--json"}, {}, k_globals_default + "release name=- dry=1 nobackup=0 json"},
      {{"zephyr", "-t", "a", "--json"}, {}, k_globals_default + "zephyr name=- target='a' clean=0 nobackup=0 json"},
      {{"fetch-current", "--json"}, {}, k_globals_default + "fetch-current json"},
      {{"identity", "--json"},
       {},
       k_globals_default + "identity name='myidentity' pre=0 path='./identity.json' clean=0 json"},
      {{"keygen", "--json"}, {}, k_globals_default + "keygen json"},
      {{"verify", "--json"}, {}, k_globals_default + "verify released=0 config=- json"},
      {{"verify"}, {}, k_globals_default + "verify released=0 config=-"},
      // "-X=value" gives the value after "=", also an empty one; "--opt=value" keeps later "=" signs.
      {{"-m=a=b.json", "-t=", "keygen"},
       {},
       "token=- key=- pass=- method='local' ext=- pub=- manifest='a=b.json' tags=[] keygen"},
      {{"--manifest-path==x", "keygen"},
       {},
       "token=- key=- pass=- method='local' ext=- pub=- manifest='=x' tags=[] keygen"},
      {{"-s=-dash", "keygen"},
       {},
       "token=- key='-dash' pass=- method='local' ext=- pub=- manifest='./manifest.json' tags=[] keygen"},
      // Tags: one per occurrence, command-line order, never split; -t after the subcommand is prepare's target.
      {{"--tags", "b", "-t", "a", "--tags=a,b", "-t=c d", "-tz", "prepare", "-t", "x"},
       {},
       "token=- key=- pass=- method='local' ext=- pub=- manifest='./manifest.json' tags=[b|a|a,b|c d|z] "
       "prepare target='x' pre=- post=- reboot=- base='.' zip=0 nocomp=0"},
      // Environment variables, and the command line winning over them.
      {{"keygen"},
       {{"CORVANE_TOKEN", "envtok"}, {"CORVANE_KEY", "~/env.key"}, {"CORVANE_KEY_PASS", "envpw"}},
       "token='envtok' key='/home/dev/env.key' pass='envpw' method='local' ext=- pub=- "
       "manifest='./manifest.json' tags=[] keygen"},
      {{"--token", "cli", "-s", "cli.key", "-p", "clipw", "keygen"},
       {{"CORVANE_TOKEN", "envtok"}, {"CORVANE_KEY", "env.key"}, {"CORVANE_KEY_PASS", "envpw"}},
       "token='cli' key='cli.key' pass='clipw' method='local' ext=- pub=- manifest='./manifest.json' tags=[] keygen"},
      // An empty variable is an empty value, not an absent one.
      {{"keygen"},
       {{"CORVANE_TOKEN", ""}, {"CORVANE_KEY", ""}, {"CORVANE_KEY_PASS", ""}},
       "token='' key='' pass='' method='local' ext=- pub=- manifest='./manifest.json' tags=[] keygen"},
      // The settings of a project from its environment: tags split at commas, blanks around them dropped.
      {{"release"},
       {{"CORVANE_SIGNING_METHOD", "remote"},
        {"CORVANE_EXTERNAL_SIGN", "sign.sh --key k"},
        {"CORVANE_PUBLIC_KEY", "RWQenv"},
        {"CORVANE_MANIFEST_PATH", "~/fw/manifest.json"},
        {"CORVANE_TAGS", "stable, rootfs ,x y"}},
       "token=- key=- pass=- method='remote' ext='sign.sh --key k' pub='RWQenv' manifest='/home/dev/fw/manifest.json' "
       "tags=[stable|rootfs|x y] release name=- dry=0 nobackup=0"},
      {{"fetch-current"},
       {{"CORVANE_TAGS", "stable"}},
       "token=- key=- pass=- method='local' ext=- pub=- "
       "manifest='./manifest.json' tags=[stable] fetch-current"},
      // The command line wins, a tag holding a comma comes from it, and one -t replaces every tag of the variable.
      {{"--signing-method", "local", "--external-sign", "cli.sh", "--public-key", "RWQcli", "-m", "cli.json", "-t",
        "a,b", "release"},
       {{"CORVANE_SIGNING_METHOD", "remote"},
        {"CORVANE_EXTERNAL_SIGN", "env.sh"},
        {"CORVANE_PUBLIC_KEY", "RWQenv"},
        {"CORVANE_MANIFEST_PATH", "env.json"},
        {"CORVANE_TAGS", "x,y"}},
       "token=- key=- pass=- method='local' ext='cli.sh' pub='RWQcli' manifest='cli.json' tags=[a,b] "
       "release name=- dry=0 nobackup=0"},
      // A typed method wins over the variable's signing command, unless it is the external method itself.
      {{"--signing-method", "remote", "release"},
       {{"CORVANE_EXTERNAL_SIGN", "env.sh"}},
       "token=- key=- pass=- method='remote' ext=- pub=- manifest='./manifest.json' tags=[] "
       "release name=- dry=0 nobackup=0"},
      {{"--signing-method", "external", "release"},
       {{"CORVANE_EXTERNAL_SIGN", "env.sh"}},
       "token=- key=- pass=- method='external' ext='env.sh' pub=- manifest='./manifest.json' tags=[] "
       "release name=- dry=0 nobackup=0"},
      // A setting cleared in a .env (set but empty) counts as unset.
      {{"keygen"},
       {{"CORVANE_SIGNING_METHOD", ""},
        {"CORVANE_EXTERNAL_SIGN", ""},
        {"CORVANE_PUBLIC_KEY", ""},
        {"CORVANE_MANIFEST_PATH", ""},
        {"CORVANE_TAGS", ""}},
       k_globals_default + "keygen"},
      // An empty text is still a given value; any signing method name passes the parser.
      {{"--token", "", "--signing-method", "bogus", "keygen"},
       {},
       "token='' key=- pass=- method='bogus' ext=- pub=- manifest='./manifest.json' tags=[] keygen"},
      // Home expansion of every home-expanded option; the not-expanded ones keep "~".
      {{"-s", "~", "-m", "~/m.json", "init", "-p", "~/data", "--identity", "~/id", "-c", "~/c.json"},
       {},
       "token=- key='/home/dev' pass=- method='local' ext=- pub=- manifest='/home/dev/m.json' tags=[] "
       "init persist='~/data' name='mydevice' identity='~/id' config='/home/dev/c.json' pre=0 clean=0"},
      {{"identity", "--path", "~/"},
       {},
       k_globals_default + "identity name='myidentity' pre=0 path='/home/dev' clean=0"},
      {{"prepare", "-t", "~/t", "-f", "~", "--pre-install", "~/p"},
       {},
       k_globals_default + "prepare target='~/t' pre='~/p' post=- reboot=- base='~' zip=0 nocomp=0"},
  };
  for (const auto& c : cases) {
    // Made anew for each row and destroyed at the end of the iteration, so the variables of one
    // row do not carry over into the next.
    ScopedEnv scoped(clean_env_with(c.env));
    ParseOutcome outcome = parse(c.args);
    std::string joined;
    for (const auto& a : c.args)
      joined += a + " ";
    // The `std::get<ParseExit>` calls in the message run only when the assertion fails, because
    // the macro evaluates the streamed part in its failing branch; with a record in the variant
    // they would throw. The assertion also leaves the test on failure, which keeps the
    // `std::get<Cli>` below from throwing on an exit.
    ASSERT_TRUE(std::holds_alternative<Cli>(outcome))
        << joined << "\n"
        << std::get<ParseExit>(outcome).err << std::get<ParseExit>(outcome).out;
    EXPECT_EQ(render(std::get<Cli>(outcome)), c.expected) << joined;
  }
}

// Covers the two ways parsing ends early: help and version text with status 0 on standard output,
// and usage errors with status 2 on standard error. Each row also states that the other stream
// stays empty, so a message sent to the wrong one fails the test.
TEST(Arguments, EndingsWithoutARecord) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_contains; // empty: standard output must be empty
    std::string err_contains; // empty: standard error must be empty
  };
  // Position matters as much as spelling here: --token after prepare and --persist before init are
  // both refused, though each is valid on the other side of the subcommand. --tags takes a single
  // value per occurrence, so in "--tags a b keygen" the "b" is left over and refused. A repeated
  // --token is an error, whereas --tags may be repeated. In the last rows, 0xFF cannot occur in
  // UTF-8 at all, and 0xC3 begins a two-byte character whose second byte is absent.
  const Case cases[] = {
      {{"--version"}, 0, "Corvane Release Helper (CVK) 1.5.0\n", ""},
      {{"-V"}, 0, "Corvane Release Helper (CVK) 1.5.0\n", ""},
      {{"-h"}, 0, "Manage Corvane assets, updates and developer workflow.", ""},
      {{"--help"}, 0, "Print this message or the help of the given subcommand(s)", ""},
      {{"help"}, 0, "Usage: cvk [OPTIONS]", ""},
      {{"help", "prepare"}, 0, "Prepare manifest with assets indicated", ""},
      {{"prepare", "--help"}, 0, "-t,--target TARGET REQUIRED", ""},
      {{"init", "-h"}, 0, "Device path to use to store persistent data", ""},
      {{}, 2, "", "Usage: cvk [OPTIONS]"},
      {{"help", "nonexistent"}, 2, "", "nonexistent"},
      {{"nonexistent"}, 2, "", "nonexistent"},
      {{"init"}, 2, "", "--persist is required"},
      {{"prepare"}, 2, "", "--target is required"},
      {{"zephyr"}, 2, "", "--target is required"},
      {{"prepare", "--token", "x", "-t", "a"}, 2, "", "--token"},
      {{"keygen", "--tags", "a"}, 2, "", "--tags"},
      {{"--persist", "/data", "init"}, 2, "", "--persist"},
      {{"--token"}, 2, "", "--token"},
      {{"--tags", "a", "b", "keygen"}, 2, "", "b"},
      {{"keygen", "release"}, 2, "", "release"},
      {{"--json", "keygen"}, 2, "", "--json"},
      {{"--bogus", "keygen"}, 2, "", "--bogus"},
      {{"--token", "a", "--token", "b", "keygen"}, 2, "", "--token"},
      // Text values must be UTF-8: they end up in JSON files and request headers.
      {{"--token", "t\xff", "keygen"}, 2, "", "Invalid value for --token"},
      {{"identity", "--device-name", "n\xff"}, 2, "", "Invalid value for --device-name"},
      {{"prepare", "-t", "a", "--pre-install", "/x\xff"}, 2, "", "Invalid value for --pre-install"},
      {{"-t", "\xc3", "release"}, 2, "", "Invalid value for --tags"},
  };
  // One environment serves all rows, as none of them sets a variable.
  ScopedEnv scoped(k_clean_env);
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args)
      joined += a + " ";
    ParseOutcome outcome = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << joined;
    const auto& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(exit.status, c.status) << joined;
    // An empty expectation needs its own branch: searching for an empty string succeeds at
    // position 0 of any text, so the search alone would accept output on a stream that should be
    // silent.
    if (c.out_contains.empty())
      EXPECT_EQ(exit.out, "") << joined;
    else
      EXPECT_NE(exit.out.find(c.out_contains), std::string::npos) << joined << "\n" << exit.out;
    if (c.err_contains.empty())
      EXPECT_EQ(exit.err, "") << joined;
    else
      EXPECT_NE(exit.err.find(c.err_contains), std::string::npos) << joined << "\n" << exit.err;
  }
}

// The transfers (0 where the subcommand has none) and retries of a subcommand's record.
struct TransfersAndRetriesOf {
  std::pair<unsigned, unsigned> operator()(const ReleaseCmds& r) const { return {r.transfers, r.retries}; }
  std::pair<unsigned, unsigned> operator()(const VerifyCmds& v) const { return {v.transfers, v.retries}; }
  std::pair<unsigned, unsigned> operator()(const FetchCurrentCmds& f) const { return {0, f.retries}; }
  std::pair<unsigned, unsigned> operator()(const InitCmds& i) const { return {0, i.retries}; }
  std::pair<unsigned, unsigned> operator()(const ZephyrCmds& z) const { return {0, z.retries}; }
  // Takes the records that have neither option: prepare, identity and keygen. The overloads above
  // win for their own types because a non-template is preferred over an equally good template. 99
  // lies outside the accepted range of transfers (1 to 64), so a row that ended up here by mistake
  // could not match a valid expectation. This template is also why the struct stands outside the
  // test function.
  std::pair<unsigned, unsigned> operator()(const auto&) const { return {99, 99}; }
};

// The first table holds accepted values, including both ends of each range; the second holds the
// values just outside them (0 and 65 transfers, 101 retries) and texts that are not whole numbers.
// Together they pin the limits from both sides.
TEST(Arguments, TransfersAndRetries) {
  // How many transfers run at once and how often one is tried again: the command line, else the environment (an
  // empty value counts as unset), else 8 and 0.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    unsigned transfers; // of release and verify
    unsigned retries;
  };
  // The two settings are resolved independently of each other. In the row with "--transfers 2" and
  // CORVANE_TRANSFERS=4, the typed 2 wins, while retries has no source at all and falls back to 0.
  const Case cases[] = {
      {{"release"}, {}, 8, 0},
      {{"release", "--transfers", "1", "--retries", "3"}, {}, 1, 3},
      {{"release", "--transfers=64", "--retries=100"}, {}, 64, 100},
      {{"verify", "--released"}, {{"CORVANE_TRANSFERS", "4"}, {"CORVANE_RETRIES", "2"}}, 4, 2},
      {{"verify", "--transfers", "2"}, {{"CORVANE_TRANSFERS", "4"}}, 2, 0},
      {{"release"}, {{"CORVANE_TRANSFERS", ""}, {"CORVANE_RETRIES", ""}}, 8, 0},
      {{"fetch-current", "--retries", "5"}, {}, 0, 5},
      {{"init", "-p", "/data", "--retries", "1"}, {}, 0, 1},
      {{"zephyr", "-t", "app.bin"}, {{"CORVANE_RETRIES", "2"}}, 0, 2},
  };
  for (const auto& c : cases) {
    ScopedEnv scoped(clean_env_with(c.env));
    ParseOutcome outcome = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Cli>(outcome)) << c.args.at(0) << std::get<ParseExit>(outcome).err;
    // Both numbers are compared as one pair, so a swap of the two fields fails as well; the row
    // with 1 and 3 would come out as 3 and 1.
    EXPECT_EQ(std::visit(TransfersAndRetriesOf{}, std::get<Cli>(outcome).command),
              std::make_pair(c.transfers, c.retries))
        << c.args.at(0);
  }

  // A value the user did not type names the variable it came from.
  const std::string transfers = "Invalid value for --transfers: expected a whole number from 1 to 64";
  // These two texts are what a typed value yields. The rows whose value comes from a variable
  // write the message out in full, because ", set by" and the variable's name go in before the
  // colon.
  const std::string retries = "Invalid value for --retries: expected a whole number from 0 to 100";
  struct Refused {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string message;
  };
  // Each row has to start with its subcommand, since the usage check in the loop builds "Usage:
  // cvk release [OPTIONS]" and the like from the first argument. "8x" and "1.5" begin with a valid
  // number, so they show that the whole text has to be one and not just its start.
  const Refused refused[] = {
      {{"release", "--transfers", "0"}, {}, transfers},
      {{"release", "--transfers", "65"}, {}, transfers},
      {{"verify", "--transfers", "-1"}, {}, transfers},
      {{"release", "--transfers", "8x"}, {{"CORVANE_TRANSFERS", "4"}}, transfers},
      // Typed, the value is the command line's even when the variable holds the same.
      {{"fetch-current", "--retries", "abc"}, {{"CORVANE_RETRIES", "abc"}}, retries},
      {{"release"},
       {{"CORVANE_TRANSFERS", "many"}},
       "Invalid value for --transfers, set by CORVANE_TRANSFERS: expected a whole number from 1 to 64"},
      {{"release", "--retries", "101"}, {}, retries},
      {{"fetch-current", "--retries", "1.5"}, {}, retries},
      {{"init", "-p", "/d"},
       {{"CORVANE_RETRIES", "-2"}},
       "Invalid value for --retries, set by CORVANE_RETRIES: expected a whole number from 0 to 100"},
      {{"keygen"}, {{"CORVANE_TOKEN", "t\xff"}}, "Invalid value for --token, set by CORVANE_TOKEN: invalid UTF-8"},
  };
  for (const auto& c : refused) {
    ScopedEnv scoped(clean_env_with(c.env));
    ParseOutcome outcome = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << c.args.back();
    const auto& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(exit.status, 2);
    // The line feed is part of the comparison, so nothing may follow the message on its line.
    // Without it, a typed value whose message had extra words at the end would still pass.
    EXPECT_TRUE(exit.err.starts_with("error: " + c.message + "\n")) << exit.err;
    // The usage of the subcommand whose option it is.
    EXPECT_NE(exit.err.find("\nUsage: cvk " + c.args.at(0) + " [OPTIONS]"), std::string::npos) << exit.err;
  }
  // Subcommands that transfer nothing have neither option.
  ScopedEnv scoped(k_clean_env);
  for (const char* command : {"keygen", "identity"}) {
    ParseOutcome outcome = parse({command, "--retries", "1"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << command;
    EXPECT_EQ(std::get<ParseExit>(outcome).status, 2);
  }
}

// Each token is tried twice, typed and through CORVANE_TOKEN, because the two ways give different
// messages but must refuse the same values.
TEST(Arguments, TokensWithControlCharactersAreRefusedUnshown) {
  // A token goes into a header line: CR or LF would inject headers, NUL or DEL would end or garble it.
  const std::string tokens[] = {
      "abc\r\nX-Injected: yes", "abc\nX: y", std::string("ab\0c", 4), "ab\x7f", "abc\r", "\tabc", "abc\x1b[0m"};
  ScopedEnv scoped(k_clean_env);
  for (const std::string& token : tokens) {
    for (bool from_env : {false, true}) {
      // Sits on top of the clean environment for one iteration. In the typed case the variable is
      // unset, so the refusal can only come from the command line.
      ScopedEnv env({{"CORVANE_TOKEN", from_env ? std::optional<std::string>(token) : std::nullopt}});
      std::vector<std::string> args =
          from_env ? std::vector<std::string>{"release"} : std::vector<std::string>{"--token", token, "release"};
      ParseOutcome outcome = parse(args);
      // An environment string ends at its first NUL, so "ab\0c" would arrive as "ab", a token that
      // is allowed. The result of that combination says nothing about control characters and is
      // skipped.
      if (from_env && token.find('\0') != std::string::npos) continue; // the environment cannot hold a NUL
      ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << from_env;
      const auto& exit = std::get<ParseExit>(outcome);
      EXPECT_EQ(exit.status, 2);
      // The two prefixes tell the sources apart: only a token from the variable is reported as set
      // by CORVANE_TOKEN.
      EXPECT_TRUE(exit.err.starts_with(from_env ? "error: Invalid value for --token, set by CORVANE_TOKEN: the token "
                                                : "error: Invalid value for --token: the token "))
          << exit.err;
      EXPECT_EQ(exit.err.find("abc"), std::string::npos) << "the token is never shown: " << exit.err;
      // Compares two truth values, so the hint about Windows must be there when the token ends
      // with a carriage return and must be missing otherwise. "abc\r" gets it; "abc\r\nX-Injected:
      // yes" holds a carriage return too but does not end with one, so it gets none.
      EXPECT_EQ(exit.err.find("Windows") != std::string::npos, token.ends_with('\r')) << exit.err;
    }
  }
  // Blanks and any printable text stay allowed.
  ParseOutcome fine = parse({"--token", "to ken/+=\xC3\xA9", "release"});
  // The last two bytes, 0xC3 0xA9, are one well-formed UTF-8 character. They show that bytes above
  // 0x7F are not taken for control characters.
  ASSERT_TRUE(std::holds_alternative<Cli>(fine));
  EXPECT_EQ(std::get<Cli>(fine).token, "to ken/+=\xC3\xA9");
}

// A usage error quotes the arguments it could not place; a token or password among them is never shown, in any
// of the forms the options take, also where they follow the subcommand (and so are refused).
TEST(Arguments, UsageErrorsNeverShowASecretValue) {
  ScopedEnv scoped(k_clean_env);
  // The rows vary how the value is attached (a separate argument, after "=", or joined to -p) and
  // where it stands. In two of them the secret was given properly before the subcommand and then
  // turns up a second time as a stray argument, so hiding only what follows the option would not
  // be enough.
  const std::vector<std::vector<std::string>> cases = {
      {"verify", "--token", "S3CRET-T0KEN"},
      {"verify", "-p", "PASSW0RD"},
      {"release", "--token=S3CRET-T0KEN"},
      {"release", "--password=PASSW0RD", "--nope"},
      {"verify", "-pPASSW0RD"},
      {"-pPASSW0RD", "verify", "PASSW0RD", "--bogus"},
      {"--token", "S3CRET-T0KEN", "bogus", "S3CRET-T0KEN"},
      {"verify", "--password", "my PASSW0RD phrase", "x"},
  };
  for (const auto& args : cases) {
    ParseOutcome outcome = parse(args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << args.back();
    const auto& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.err.starts_with("error: ")) << exit.err;
    // Only a fragment of each secret is searched for, so a value that is hidden in part still
    // fails, such as one that is cut at the blanks of "my PASSW0RD phrase".
    EXPECT_EQ(exit.err.find("S3CRET"), std::string::npos) << exit.err;
    EXPECT_EQ(exit.err.find("PASSW0RD"), std::string::npos) << exit.err;
    // Asks for the mask as well, so that a message which merely drops the argument does not pass:
    // the user should still see that something stood there.
    EXPECT_NE(exit.err.find("***"), std::string::npos) << exit.err;
  }
  // A short value is hidden where it stands alone, not inside the message's own words.
  const ParseOutcome short_one = parse({"verify", "-p", "e"});
  // The password is the single letter "e", which also occurs in "error" and "expected". Replacing
  // it wherever it occurs would turn the first word into "***rror"; the expected start shows the
  // mask only in the place of the argument. The reference stays valid because `short_one` is a
  // named object and not a temporary.
  const std::string& err = std::get<ParseExit>(short_one).err;
  EXPECT_TRUE(err.starts_with("error: The following arguments were not expected: *** -p")) << err;
}

TEST(Arguments, HelpTextsAreExact) {
  ScopedEnv scoped(k_clean_env);
  // Returns the text by value, as the outcome it is taken from is a temporary that ends with the
  // call. If the arguments gave a record instead of an exit, `std::get` would throw and fail the
  // test.
  auto out_of = [](std::vector<std::string> args) { return std::get<ParseExit>(parse(std::move(args))).out; };
  std::string top = out_of({"--help"});
  // The about text with the examples aligned at column 43.
  EXPECT_NE(top.find("Manage Corvane assets, updates and developer workflow.\n\nExamples:\n"
                     "    Initialize:                            ./cvk init\n"
                     "    Prepare assets:                        ./cvk prepare -t=file-or-filetree\n"
                     "    Upload and release assets:             ./cvk release,\n"
                     "    Prepare and upload a Zephyr release:   ./cvk zephyr\n"),
            std::string::npos)
      << top;
  // The long texts are split in the source only; the adjacent literals form one string without
  // line feeds. Finding them therefore also shows that the help does not wrap these descriptions.
  for (const char* text : {"Print help information", "Print version information", "CORVANE_TOKEN", "CORVANE_KEY",
                           "CORVANE_KEY_PASS", "./manifest.json",
                           "(Optional) Public key to use if using an external "
                           "signing method",
                           "Generate a new keypair for signing assets, and return the public key. If a keypair "
                           "already exists, simply return the existing public key"}) {
    EXPECT_NE(top.find(text), std::string::npos) << text;
  }
  // "{n}" is a line break, never shown.
  EXPECT_EQ(top.find("{n}"), std::string::npos);
  // The line feed in the searched text shows that a break really comes out at this point of the
  // option's description.
  EXPECT_NE(top.find("\"remote\" for Corvane KMS\n"), std::string::npos);
  // Subcommands in their order.
  std::vector<std::size_t> at;
  // The line feed and two blanks in front tie each name to the start of a line in the list of
  // subcommands, and the blank behind it to the whole name. The plain words occur elsewhere too,
  // as in "Upload and release assets", and would give positions that say nothing about the order.
  for (const char* sub : {"\n  init ", "\n  prepare ", "\n  release ", "\n  zephyr ", "\n  fetch-current ",
                          "\n  identity ", "\n  keygen ", "\n  help "}) {
    at.push_back(top.find(sub));
    ASSERT_NE(at.back(), std::string::npos) << sub;
  }
  // `at` holds the positions in the order of the names above, so ascending positions mean that the
  // help lists the subcommands in that same order.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));

  EXPECT_NE(out_of({"help", "prepare"})
                .find("so all paths are relative. but it's possible to set '/' or 'C:\\' "
                      "to define absolute paths"),
            std::string::npos);
  // The two ways to ask for a subcommand's help must give the same text, so checking the content
  // of one form is enough for the other.
  EXPECT_EQ(out_of({"help", "prepare"}), out_of({"prepare", "--help"}));
  EXPECT_NE(out_of({"help", "identity"}).find("PATH=./identity.json"), std::string::npos);
  EXPECT_NE(out_of({"help", "init"}).find("DEVICE_NAME=mydevice"), std::string::npos);
}

TEST(Arguments, HelpNamesEnvironmentVariablesButNeverTheirValues) {
  // Each value is a marker that the help has no reason to contain by itself. A plain "remote"
  // would not do for the signing method, since the help text explains that word; "remote-set" can
  // only come from the environment.
  const EnvVars values = {{"CORVANE_TOKEN", "s3cr3t-token"},
                          {"CORVANE_KEY", "/very/secret.key"},
                          {"CORVANE_KEY_PASS", "hunter2"},
                          {"CORVANE_TOKEN_FILE", "/run/token-file"},
                          {"CORVANE_KEY_PASS_FILE", "/run/pass-file"},
                          {"CORVANE_SIGNING_METHOD", "remote-set"},
                          {"CORVANE_EXTERNAL_SIGN", "signer-set"},
                          {"CORVANE_PUBLIC_KEY", "RWQ-set"},
                          {"CORVANE_MANIFEST_PATH", "/set/m.json"},
                          {"CORVANE_TAGS", "tag-set"}};
  ScopedEnv scoped(values);
  // Three endings that print something: help on standard output, a call without arguments and an
  // option without its value on standard error. The type written out on the first element fixes
  // the element type for the whole list; the bare braces after it could not be deduced alone.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {}, {"--token"}}) {
    // A copy, because the outcome returned by `parse` is gone after this statement.
    const auto exit = std::get<ParseExit>(parse(args));
    for (const auto& [name, value] : values) {
      EXPECT_EQ(exit.out.find(*value), std::string::npos) << *value;
      EXPECT_EQ(exit.err.find(*value), std::string::npos) << *value;
    }
  }
  const std::string help = std::get<ParseExit>(parse({"--help"})).out;
  for (const auto& [name, value] : values)
    EXPECT_NE(help.find(name), std::string::npos) << name;
  // The search for bare names above cannot tell CORVANE_TOKEN from the beginning of
  // CORVANE_TOKEN_FILE, so these lines pin the exact pairing of option and variables. The one for
  // the signing method still shows the default "local" although the variable holds "remote-set".
  EXPECT_NE(help.find("--token TOKEN (Env:CORVANE_TOKEN or CORVANE_TOKEN_FILE)"), std::string::npos) << help;
  EXPECT_NE(help.find("--signing-method SIGNING_METHOD=local (Env:CORVANE_SIGNING_METHOD)"), std::string::npos) << help;
  EXPECT_NE(help.find("-t,--tags TAGS ... (Env:CORVANE_TAGS)"), std::string::npos) << help;
}

// The first table goes through which source supplies a secret; the second goes through files that
// cannot supply one.
TEST(Arguments, SecretsFromFiles) {
  // CORVANE_TOKEN_FILE and CORVANE_KEY_PASS_FILE name files whose first line is the value; the option and the
  // plain variable win over them.
  test::Sandbox box;
  const std::string token_file = box.write("token", "file-token\n").string();
  // The blanks at both ends belong to the password: the expected value is " pass word ", so only
  // the end of the line is cut off and the text is not trimmed.
  const std::string pass_file = box.write("pass", " pass word \nsecond line\n").string();
  // Without a line feed the whole content counts as the first line.
  const std::string bare_file = box.write("bare", "no-line-feed").string();
  // Written on Windows: the carriage return before the line feed is no part of the value.
  const std::string crlf_file = box.write("crlf", "crlf-value\r\nsecond line\r\n").string();
  struct Case {
    std::vector<std::string> args;
    EnvVars env;
    std::optional<std::string> token, password;
  };
  // In the row with CORVANE_KEY_PASS set to an empty text, the result is an empty password and not
  // the one in the file: a plain variable that is set wins even when it is empty. An empty file
  // variable, in the last row, counts as unset instead. The row that replaces HOME counts on the
  // sandbox keeping its written files under "work" below its root.
  const Case cases[] = {
      {{"keygen"},
       {{"CORVANE_TOKEN_FILE", token_file}, {"CORVANE_KEY_PASS_FILE", pass_file}},
       "file-token",
       " pass word "},
      {{"keygen"},
       {{"CORVANE_TOKEN_FILE", bare_file}, {"CORVANE_KEY_PASS_FILE", bare_file}},
       "no-line-feed",
       "no-line-feed"},
      {{"keygen"},
       {{"CORVANE_TOKEN_FILE", crlf_file}, {"CORVANE_KEY_PASS_FILE", crlf_file}},
       "crlf-value",
       "crlf-value"},
      {{"keygen"},
       {{"CORVANE_TOKEN_FILE", token_file},
        {"CORVANE_TOKEN", "env-token"},
        {"CORVANE_KEY_PASS_FILE", pass_file},
        {"CORVANE_KEY_PASS", ""}},
       "env-token",
       ""},
      {{"--token", "cli-token", "-p", "cli-pass", "keygen"},
       {{"CORVANE_TOKEN_FILE", token_file}, {"CORVANE_KEY_PASS_FILE", pass_file}},
       "cli-token",
       "cli-pass"},
      // "~" is the home directory there too.
      {{"keygen"}, {{"HOME", box.root().string()}, {"CORVANE_TOKEN_FILE", "~/work/token"}}, "file-token", std::nullopt},
      // An empty file variable is unset, and a file that is not needed is never read.
      {{"--token", "t", "keygen"},
       {{"CORVANE_TOKEN_FILE", "/nonexistent"}, {"CORVANE_KEY_PASS_FILE", ""}, {"CORVANE_KEY_PASS", "p"}},
       "t",
       "p"},
  };
  for (const auto& c : cases) {
    ScopedEnv scoped(clean_env_with(c.env));
    ParseOutcome outcome = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Cli>(outcome)) << std::get<ParseExit>(outcome).err;
    // The comparison is between optionals, so `std::nullopt` matches only a token that is absent
    // and not an empty one.
    EXPECT_EQ(std::get<Cli>(outcome).token, c.token);
    EXPECT_EQ(std::get<Cli>(outcome).password, c.password);
  }

  // A file that cannot be used fails naming the variable and the path, never showing what it holds.
  const std::string empty_file = box.write("empty", "").string();
  // The empty first line is refused, although a later line holds text; the reader does not go on
  // to look for one.
  const std::string blank_first_line = box.write("blank", "\nsecret-on-line-two\n").string();
  // One carriage return before the line feed counts as part of the line end, so the second one
  // stays in the value, as does the tab. Either of them is a control character.
  const std::string control_file = box.write("control", "secret\ttoken\r\r\n").string();
  const std::string not_utf8_file = box.write("not-utf8", "secret\xff\n").string();
  // One byte over the limit, the shortest content that has to be refused for its length.
  const std::string long_file = box.write("long", std::string(k_max_secret_bytes + 1, 'a')).string();
  // The second member is searched for anywhere in the error text, so a row may give just the part
  // that matters, such as "Is a directory". The rows that begin with "error:" also pin how the
  // message opens, which shows that the file is blamed and not --token or the plain variable.
  const std::pair<EnvVars, std::string> refused[] = {
      {{{"CORVANE_TOKEN_FILE", box.root().string() + "/missing"}},
       "cannot read the token from CORVANE_TOKEN_FILE \"" + box.root().string() + "/missing\": No such file"},
      {{{"CORVANE_KEY_PASS_FILE", empty_file}},
       "cannot read the key's password from CORVANE_KEY_PASS_FILE \"" + empty_file + "\": its first line is empty"},
      {{{"CORVANE_TOKEN_FILE", blank_first_line}},
       "CORVANE_TOKEN_FILE \"" + blank_first_line + "\": its first line is empty"},
      {{{"CORVANE_TOKEN_FILE", box.root().string()}}, "Is a directory"},
      {{{"CORVANE_KEY_PASS_FILE", long_file}}, "longer than 65536 bytes"},
      // A value the file holds that cannot be used names the file, not the option or the plain variable.
      {{{"CORVANE_TOKEN_FILE", control_file}},
       "error: cannot use the token from CORVANE_TOKEN_FILE \"" + control_file +
           "\": the token holds a control character"},
      {{{"CORVANE_KEY_PASS_FILE", not_utf8_file}},
       "error: cannot use the key's password from CORVANE_KEY_PASS_FILE \"" + not_utf8_file + "\": invalid UTF-8\n"},
  };
  for (const auto& [env, message] : refused) {
    ScopedEnv scoped(clean_env_with(env));
    ParseOutcome outcome = parse({"release"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << message;
    const auto& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(exit.status, 2);
    EXPECT_NE(exit.err.find(message), std::string::npos) << exit.err;
    // Three of the files hold the word "secret", so finding it would mean that content got into
    // the message. The message quotes the path, which is why the names given to these files must
    // not contain that word.
    EXPECT_EQ(exit.err.find("secret"), std::string::npos) << exit.err;
  }
}

TEST(Arguments, TagsFromTheEnvironmentThatAreRefused) {
  // Items are trimmed before they are checked: " , " splits into two blanks that both become
  // empty. A comma at the end leaves an empty item as well, so "stable," is refused and not read
  // as one tag. In the last row the lone 0xC3 is an unfinished UTF-8 character.
  const std::pair<std::string, std::string> refused[] = {
      {"stable,,beta", "Invalid value for --tags (CORVANE_TAGS): an empty item"},
      {"stable,", "Invalid value for --tags (CORVANE_TAGS): an empty item"},
      {" , ", "Invalid value for --tags (CORVANE_TAGS): an empty item"},
      {"stable,\xc3", "Invalid value for --tags (CORVANE_TAGS): invalid UTF-8"},
  };
  for (const auto& [value, message] : refused) {
    ScopedEnv scoped(clean_env_with({{"CORVANE_TAGS", value}}));
    ParseOutcome outcome = parse({"release"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << value;
    EXPECT_EQ(std::get<ParseExit>(outcome).status, 2);
    EXPECT_NE(std::get<ParseExit>(outcome).err.find(message), std::string::npos) << std::get<ParseExit>(outcome).err;
    // Given on the command line, the same tags are the user's to choose.
    EXPECT_TRUE(std::holds_alternative<Cli>(parse({"-t", "stable", "release"}))) << value;
  }
}

TEST(Arguments, SigningMethodFromTheEnvironmentIsOneOfTheThree) {
  // A project's setting is checked where it is read, naming the variable and its value; a typed method is left to
  // the command that uses it (which refuses it with its own message).
  for (const std::string value : {"Remote", "local ", "kms"}) {
    ScopedEnv scoped(clean_env_with({{"CORVANE_SIGNING_METHOD", value}}));
    ParseOutcome outcome = parse({"release"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << value;
    const auto& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(exit.status, 2);
    // The whole text is compared, so nothing follows this message; the refused transfers and
    // retries, by contrast, are followed by the usage of the subcommand.
    EXPECT_EQ(exit.err, "error: Invalid value for --signing-method, set by CORVANE_SIGNING_METHOD: \"" + value +
                            "\" (expected local, remote or external)\n");
    // The unusable variable is still set here, which shows that it is not looked at once a method
    // is typed.
    ParseOutcome typed = parse({"--signing-method", "remote", "release"});
    ASSERT_TRUE(std::holds_alternative<Cli>(typed)) << value;
    EXPECT_EQ(std::get<Cli>(typed).signing_method, "remote");
  }
  // "external" is accepted without a signing command in the environment or on the command line;
  // the parser does not demand one.
  ScopedEnv scoped(clean_env_with({{"CORVANE_SIGNING_METHOD", "external"}}));
  ParseOutcome outcome = parse({"release"});
  ASSERT_TRUE(std::holds_alternative<Cli>(outcome));
  EXPECT_EQ(std::get<Cli>(outcome).signing_method, "external");
}

// Arguments can be read by other processes through the process list, so the values have to be
// overwritten in the memory that argv points to, not merely in a copy.
TEST(Arguments, SecretValuesLeaveTheArgumentMemory) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown; // what the process list shows afterwards
  };
  // The mask has as many letters as the value ("T0K" gives "xxx", an empty value stays empty),
  // since it is written over the same bytes. Telling values from options takes knowledge of the
  // syntax: in "-t --token" the second word is a tag, and "remote" after --signing-method is not a
  // subcommand. From the subcommand on nothing is changed, not even "--token T" after identity.
  const Case cases[] = {
      {{"cvk", "--token", "T0K", "-p", "pw", "release"}, {"cvk", "--token", "xxx", "-p", "xx", "release"}},
      {{"cvk", "--token=T0K", "--password=pw", "release"}, {"cvk", "--token=xxx", "--password=xx", "release"}},
      {{"cvk", "-ppw", "-p=pw", "--password", "pw", "keygen"}, {"cvk", "-pxx", "-p=xx", "--password", "xx", "keygen"}},
      // Other values stay, also those that look like a secret option, and a subcommand's -p is its own.
      {{"cvk", "-t", "--token", "-m", "-p", "--tags=-p", "-s", "k", "--token", "T", "init", "-p", "/data"},
       {"cvk", "-t", "--token", "-m", "-p", "--tags=-p", "-s", "k", "--token", "x", "init", "-p", "/data"}},
      {{"cvk", "--signing-method", "remote", "identity", "-p", "id.json", "--token", "T"},
       {"cvk", "--signing-method", "remote", "identity", "-p", "id.json", "--token", "T"}},
      {{"cvk", "--token", "", "release"}, {"cvk", "--token", "", "release"}},
  };
  for (const auto& c : cases) {
    // A writable copy that plays the part of the process's argument memory. It must not grow or be
    // reassigned once `argv` has been filled, because the pointers lead into its strings.
    std::vector<std::string> memory = c.args;
    std::vector<char*> argv;
    for (std::string& arg : memory)
      argv.push_back(arg.data());
    // The argv that `main` receives ends with a null pointer too. It is not counted in the size
    // passed below.
    argv.push_back(nullptr);
    hide_secret_arguments(static_cast<int>(memory.size()), argv.data());
    // Reads the strings back through the pointers, as a process list would. The last element is
    // left out because making a `std::string` from a null pointer is undefined.
    std::vector<std::string> shown(argv.begin(), argv.end() - 1);
    EXPECT_EQ(shown, c.shown) << c.args[2];
  }
}

// The leading "::" is needed: inside this namespace a plain `testing` finds the project's own
// namespace, the one with the home lookup functions, and not the one of GoogleTest.
class HomeArgument : public ::testing::Test {
protected:
  // Done in the destructor so that it also happens when an assertion ends the test early;
  // otherwise the replaced lookup would stay in force for the tests that run afterwards.
  ~HomeArgument() override { testing::restore_home_lookup(); }
};

TEST_F(HomeArgument, RefusedValueIsAUsageErrorNamingTheLongOption) {
  ScopedEnv scoped(k_clean_env);
  // With no home directory to be found, a "~" cannot be expanded, even though `k_clean_env` sets
  // HOME. That is what makes the rows below fail.
  testing::fake_home_directory(std::nullopt);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string option;
  };
  // The expected name is the long option even where the short one was typed: "-s" is reported as
  // --secret-key. For a value from the environment the variable's name is appended.
  const Case cases[] = {
      {{"-s", "~/k", "keygen"}, {}, "--secret-key"},
      {{"keygen"}, {{"CORVANE_KEY", "~/k"}}, "--secret-key, set by CORVANE_KEY"},
      {{"-m", "~", "keygen"}, {}, "--manifest-path"},
      {{"init", "-p", "/d", "-c", "~/c.json"}, {}, "--config-path"},
      {{"identity", "-p", "~/i.json"}, {}, "--path"},
  };
  for (const auto& c : cases) {
    // Adds only the row's own variables; the rest of the clean environment still holds from the
    // `ScopedEnv` above.
    ScopedEnv env(c.env);
    ParseOutcome outcome = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << c.option;
    const auto& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(exit.status, 2);
    // The line feed directly after the colon and blank means that no further reason is given in
    // this message.
    EXPECT_NE(exit.err.find("Invalid value for " + c.option + ": \n"), std::string::npos) << exit.err;
  }
  // Values that do not start with "~" and the defaults need no home.
  EXPECT_TRUE(std::holds_alternative<Cli>(parse({"-s", "k", "init", "-p", "/d"})));
  // The default path is "./identity.json", which has no "~" in it, so the missing home directory
  // plays no part.
  EXPECT_TRUE(std::holds_alternative<Cli>(parse({"identity"})));
}

} // namespace
} // namespace cvk::arguments
