#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace cvk::test {

// Sets or unsets environment variables for one test and restores them afterwards.
class ScopedEnv {
public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!m_saved.contains(name)) {
      const char* old = std::getenv(name.c_str());
      m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : m_saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

private:
  std::map<std::string, std::optional<std::string>> m_saved;
};

// The variables that steer the HTTP transport, all unset by tests that exercise it.
inline constexpr const char* k_transport_variables[] = {
    "ALL_PROXY",  "all_proxy", "HTTPS_PROXY", "https_proxy",       "HTTP_PROXY",
    "http_proxy", "NO_PROXY",  "no_proxy",    "CORVANE_CA_BUNDLE", "CORVANE_STALL_SECONDS"};

} // namespace cvk::test
