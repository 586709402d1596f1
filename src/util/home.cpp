#include "util/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace cvk {

namespace {

bool s_home_faked = false;
std::optional<std::string> s_fake_home;

// $HOME when set and not empty, else the password database entry of the current user.
std::optional<std::string> home_directory() {
  if (s_home_faked) return s_fake_home;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

} // namespace

Result<std::filesystem::path> expand_home_prefix(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::filesystem::path(path);
  std::optional<std::string> home = home_directory();
  // The reason is empty on purpose: the command line reports it as an invalid value of the option.
  if (!home) return fail(std::string());
  std::string_view rest = path.substr(1);
  while (rest.starts_with('/'))
    rest.remove_prefix(1);
  if (rest.empty()) return std::filesystem::path(*home);
  // Joining keeps a root home absolute: "~/keys/a.key" with home "/" is "/keys/a.key".
  return std::filesystem::path(*home) / rest;
}

void testing::fake_home_directory(std::optional<std::string> home) {
  s_home_faked = true;
  s_fake_home = std::move(home);
}

void testing::restore_home_lookup() {
  s_home_faked = false;
  s_fake_home.reset();
}

} // namespace cvk
