// The man pages and shell completions that cmake/Docs.cmake generates from the programs' help, read as man
// and the shells read them.
#include "support/sandbox.hpp"
#include "support/signing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;

fs::path generated(const std::string& name) { return cvk_binary().parent_path() / "docs" / name; }

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::size_t columns(const std::string& line) {
  std::size_t count = 0;
  for (unsigned char c : line)
    count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// The page as `man` shows it at 80 columns (in a UTF-8 locale, with its warnings on standard error).
RunResult rendered(const Sandbox& box, const std::string& page) {
  RunOptions options;
  options.env = {{"MANWIDTH", "80"}, {"LANG", "C.UTF-8"}, {"MAN_KEEP_FORMATTING", std::nullopt}};
  return run_program(box, {find_tool("man").string(), "--warnings", "-l", generated(page).string()}, options);
}

// The text of a section of a rendered page: the lines below its heading up to the next heading.
std::string section(const std::string& page, const std::string& heading) {
  std::string text;
  bool inside = false;
  for (const std::string& line : lines_of(page)) {
    if (!line.empty() && line[0] != ' ') {
      inside = line == heading;
    } else if (inside) {
      text += line + "\n";
    }
  }
  return text;
}

TEST(ManPages, ReadAtEightyColumnsWithEverySection) {
  Sandbox box;
  const std::vector<std::string> common = {"NAME",        "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT",
                                           "EXIT STATUS", "FILES",    "EXAMPLES",    "SEE ALSO"};
  for (const std::string page : {"cvk.1", "cvk-devserver.1"}) {
    SCOPED_TRACE(page);
    RunResult man = rendered(box, page);
    ASSERT_EQ(man.exit_code, 0) << man.err;
    EXPECT_EQ(man.err, "") << "groff warnings";
    for (const std::string& line : lines_of(man.out))
      EXPECT_LE(columns(line), 80u) << line;
    for (const std::string& heading : common)
      EXPECT_NE(section(man.out, heading), "") << heading;
    // Debian installs the pages compressed: the same text.
    ASSERT_TRUE(fs::exists(generated(page + ".gz")));
    RunResult unpacked = run_program(box, {find_tool("gzip").string(), "-dc", generated(page + ".gz").string()});
    EXPECT_EQ(unpacked.out, file_text(generated(page)));
  }
  const std::string cvk = rendered(box, "cvk.1").out;
  EXPECT_NE(section(cvk, "EXIT STATUS").find("128+N"), std::string::npos);
  // Every option that a help lists has its entry, with its value, default and variables, in plain ASCII hyphens
  // that can be copied into a shell.
  const std::vector<std::vector<std::string>> helps = {{"--help"}, {"help", "verify"}};
  for (const auto& help : helps) {
    const std::string text = run_cvk(box, help).out;
    const std::regex option("\n  (-[A-Za-z0-9],)?(--[a-z0-9-]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
      EXPECT_NE(cvk.find("       " + (*it)[1].str() + ((*it)[1].matched ? " " : "") + (*it)[2].str()),
                std::string::npos)
          << (*it)[2];
  }
  EXPECT_NE(cvk.find("-m, --manifest-path MANIFEST_PATH\n"), std::string::npos) << cvk;
  EXPECT_NE(cvk.find("Default: ./manifest.json\n"), std::string::npos);
  EXPECT_NE(cvk.find("Environment: CORVANE_TOKEN or CORVANE_TOKEN_FILE\n"), std::string::npos);
  EXPECT_NE(cvk.find("'C:\\' to define absolute"), std::string::npos) << "the backslash is kept";
  const std::string subcommands = section(cvk, "SUBCOMMANDS");
  EXPECT_EQ(subcommands.find("--help"), subcommands.rfind("--help")) << "told once, not for each subcommand";
}

// Every variable the programs read is named in the ENVIRONMENT section of their page.
TEST(ManPages, NameEveryVariableTheProgramsRead) {
  Sandbox box;
  const std::regex named(
      R"re(CORVANE_[A-Z_]+|(?:getenv|non_empty_variable)\("([A-Za-z_]+)"\)|"([A-Za-z]+_(?:PROXY|proxy))")re");
  for (const auto& [page, folder] :
       {std::pair<std::string, std::string>{"cvk.1", "src"}, {"cvk-devserver.1", "devserver"}}) {
    std::set<std::string> variables;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(CVK_SOURCE_DIR) / folder)) {
      if (entry.path().extension() != ".cpp" && entry.path().extension() != ".hpp") continue;
      const std::string text = file_text(entry.path());
      for (auto it = std::sregex_iterator(text.begin(), text.end(), named); it != std::sregex_iterator(); ++it)
        variables.insert((*it)[1].matched ? (*it)[1].str() : (*it)[2].matched ? (*it)[2].str() : (*it)[0].str());
    }
    // The devserver's page names the variables of its own; the client's, which it mentions, are cvk's.
    if (folder == "devserver")
      std::erase_if(variables, [](const std::string& v) { return !v.starts_with("CORVANE_DEVSERVER"); });
    ASSERT_GE(variables.size(), 2u) << folder;
    const std::string environment = section(rendered(box, page).out, "ENVIRONMENT");
    for (const std::string& variable : variables)
      EXPECT_TRUE(std::regex_search(environment, std::regex("(^|[ ,])" + variable + "($|[ ,\n])")))
          << page << " does not name " << variable;
  }
}

// Values are offered where the option has fixed ones, file names only where a path on this machine is expected,
// and nothing where the value is anything else (a token, a tag, a path on the device).
struct CompletionCase {
  std::string line; // what is typed before TAB
  std::vector<std::string> offered;
};

const CompletionCase k_completions[] = {
    {"cvk --signing-method ", {"external", "local", "remote"}},
    {"cvk --signing-method r", {"remote"}},
    {"cvk -t stable --signing-method l", {"local"}},
    {"cvk --token ", {}},
    {"cvk -t ", {}},
    {"cvk -s ", {"config.json", "rootfs.img"}},
    {"cvk -m r", {"rootfs.img"}},
    {"cvk prepare -t ", {"config.json", "rootfs.img"}},
    {"cvk prepare --pre-install ", {}},
    {"cvk init -p ", {}},
    {"cvk identity -p c", {"config.json"}},
    {"cvk verify -c ", {"config.json", "rootfs.img"}},
    {"cvk ver", {"verify"}},
    {"cvk verify --rel", {"--released"}},
    // A tag named as a subcommand is the value of -t, not the subcommand.
    {"cvk -t verify release --r", {"--retries"}},
    {"cvk --signing-method=", {"external", "local", "remote"}},
    {"cvk --secret-key=r", {"rootfs.img"}},
};

std::vector<std::string> sorted_words(const std::string& text) {
  std::set<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;)
    words.insert(word);
  return {words.begin(), words.end()};
}

TEST(Completions, BashOffersWhatTheOptionTakes) {
  Sandbox box;
  box.write("config.json", "{}");
  box.write("rootfs.img", "r");
  for (const auto& c : k_completions) {
    // The line as bash splits it for a completion function ("=" is a word of its own); the word being completed
    // may be empty.
    std::string words = "COMP_WORDS=(";
    std::istringstream in(c.line);
    std::size_t count = 0;
    for (std::string word; in >> word;) {
      for (std::size_t at = 0; at < word.size(); ++count) {
        const std::size_t end = word[at] == '=' ? at + 1 : std::min(word.find('=', at), word.size());
        words += "'" + word.substr(at, end - at) + "' ";
        at = end;
      }
    }
    if (c.line.ends_with(' ')) {
      words += "'' ";
      ++count;
    }
    const std::string script = "source '" + generated("cvk.bash").string() + "'\n" + words +
                               ")\nCOMP_CWORD=" + std::to_string(count - 1) +
                               "\n_cvk\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    RunResult r = run_program(box, {"/bin/bash", "--norc", "-c", script});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(sorted_words(r.out), c.offered) << c.line;
  }
}

TEST(Completions, FishOffersWhatTheOptionTakes) {
  const fs::path fish = find_tool("fish");
  if (fish.empty()) GTEST_SKIP() << "fish is not installed (scripts/setup.sh installs it)";
  Sandbox box;
  box.write("config.json", "{}");
  box.write("rootfs.img", "r");
  RunOptions options;
  options.env = {{"XDG_CONFIG_HOME", (box.root() / "config").string()},
                 {"XDG_DATA_HOME", (box.root() / "data").string()}};
  for (const auto& c : k_completions) {
    // Only the candidates, without the descriptions that follow a tab, and without the "--name=" that fish
    // repeats before a value.
    const std::string script = "source '" + generated("cvk.fish").string() + "'; for c in (complete -C '" + c.line +
                               "'); string replace -r '\\t.*' '' -- $c | string replace -r '^--[a-z-]+=' ''; end; true";
    RunResult r = run_program(box, {fish.string(), "--no-config", "-c", script}, options);
    ASSERT_EQ(r.exit_code, 0) << c.line << "\n" << r.err;
    EXPECT_EQ(sorted_words(r.out), c.offered) << c.line;
  }
}

TEST(Completions, ZshReadsItsCompletion) {
  const fs::path zsh = find_tool("zsh");
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed (scripts/setup.sh installs it)";
  Sandbox box;
  RunResult r = run_program(box, {zsh.string(), "-n", generated("_cvk").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string completion = file_text(generated("_cvk"));
  EXPECT_NE(completion.find(":SIGNING_METHOD:(local remote external)'"), std::string::npos);
  EXPECT_NE(completion.find(":SECRET_KEY:_files'"), std::string::npos);
  EXPECT_EQ(completion.find(":TOKEN:_files"), std::string::npos);
}

// zsh completes in its line editor: the lines are typed into an interactive zsh on a terminal, each followed by
// TAB and Enter, and `cvk` there prints the words the line ended with.
TEST(Completions, ZshCompletesWhatTheOptionTakes) {
  const fs::path zsh = find_tool("zsh");
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed (scripts/setup.sh installs it)";
  Sandbox box;
  box.write("config.json", "{}");
  box.write("rootfs.img", "r");
  const std::pair<std::string, std::string> cases[] = {
      {"cvk prepare -t r", "prepare -t rootfs.img"},
      {"cvk zephyr -t r", "zephyr -t rootfs.img"},
      {"cvk identity -p r", "identity -p rootfs.img"},
      {"cvk -t x prepare --target r", "-t x prepare --target rootfs.img"},
      {"cvk -s r", "-s rootfs.img"},
      {"cvk --secret-key=r", "--secret-key=rootfs.img"},
      {"cvk --signing-method=r", "--signing-method=remote"},
      {"cvk -t prepare release --dr", "-t prepare release --dry-run"},
      {"cvk --token r", "--token r"},
      {"cvk -t r", "-t r"},
      {"cvk init -p r", "init -p r"},
  };
  const std::string script = R"(zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "stty cols 200; PS1='%% '; fpath=($1 \$fpath); autoload -Uz compinit; compinit -D -u; cvk() { print -r -- \"AR\"\"GS<\$*>E\"\"ND\" }; print RE''ADY"
zpty -r z out '*READY*'
shift
for line in "$@"; do
  zpty -w -n z "$line"$'\t\n'
  zpty -r z out '*ARGS<*>END*'
  print -r -- "${${out##*ARGS<}%%>END*}"
done
zpty -d z
)";
  std::vector<std::string> args = {find_tool("timeout").string(), "60", zsh.string(), "-f", "-c", script, "zsh",
                                   generated("").string()};
  std::string expected;
  for (const auto& [typed, completed] : cases) {
    args.push_back(typed);
    expected += completed + "\n";
  }
  RunResult r = run_program(box, args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected);
}

} // namespace
} // namespace cvk::test
