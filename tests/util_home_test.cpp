/*
 * Checks how a leading ~ in a path becomes the home directory. The table test replaces the home
 * lookup with a fixed answer before each case, while the second test uses the real lookup and
 * changes HOME in the environment. The faked answer outlives the call that sets it, so the fixture
 * has to undo it before another test runs.
 */
#include "util/home.hpp"

#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace cvk {
namespace {

using test::ScopedEnv;
using EnvVars = std::map<std::string, std::optional<std::string>>;

class HomeExpansion : public ::testing::Test {
protected:
  // The destructor runs even when a failed ASSERT leaves the test body early, so a faked home
  // cannot leak into a test that needs the real lookup.
  ~HomeExpansion() override { testing::restore_home_lookup(); }
};

TEST_F(HomeExpansion, KnownAnswers) {
  struct Case {
    std::optional<std::string> home;
    std::string input;
    std::optional<std::string> expected; // std::nullopt: fails with an empty message
  };
  const Case cases[] = {
      {"/home/dev", "~", "/home/dev"},
      {"/home/dev", "~/", "/home/dev"},
      {"/home/dev", "~//", "/home/dev"},
      {"/home/dev", "~/.corvane/signing.key", "/home/dev/.corvane/signing.key"},
      {"/home/dev/", "~/k", "/home/dev/k"},
      {"/home/dev", "~user/key", "~user/key"},
      {"/home/dev", "~a", "~a"},
      {"/home/dev", "a/~/b", "a/~/b"},
      {"/home/dev", "/~/b", "/~/b"},
      {"/home/dev", "", ""},
      {"/home/dev", "./manifest.json", "./manifest.json"},
      // A root home keeps the path absolute.
      {"/", "~/keys/a.key", "/keys/a.key"},
      {"/", "~", "/"},
      // Without a home only values that need it fail.
      {std::nullopt, "~/k", std::nullopt},
      {std::nullopt, "~", std::nullopt},
      {std::nullopt, "k", "k"},
      {std::nullopt, "~user/k", "~user/k"},
  };
  for (const auto& c : cases) {
    testing::fake_home_directory(c.home);
    auto got = expand_home_prefix(c.input);
    if (c.expected) {
      ASSERT_TRUE(got) << c.input;
      EXPECT_EQ(got->string(), *c.expected) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error().message(), "");
      EXPECT_EQ(got.error().cause(), nullptr);
    }
  }
}

TEST_F(HomeExpansion, HomeComesFromEnvironmentThenPasswordDatabase) {
  {
    ScopedEnv scoped(EnvVars{{"HOME", "/from/env"}});
    EXPECT_EQ(expand_home_prefix("~/x")->string(), "/from/env/x");
  }
  // The expected path is built from the current user's own entry; an account without a home there
  // gives nothing to compare with.
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir == '\0') GTEST_SKIP() << "no passwd entry";
  const std::string expected = std::filesystem::path(entry->pw_dir) / "x";
  // An empty HOME counts as no HOME: both values must fall back to the password database.
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv scoped(EnvVars{{"HOME", home}});
    EXPECT_EQ(expand_home_prefix("~/x")->string(), expected);
  }
}

} // namespace
} // namespace cvk
