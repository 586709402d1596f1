#pragma once

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace cvk::test {

// Sets or unsets environment variables for one test and restores them afterwards.
class ScopedEnv {
public:
  ScopedEnv() = default;
  // Sets (a value) or unsets (std::nullopt) each of `variables`.
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& variables) {
    for (const auto& [name, value] : variables)
      set(name, value);
  }
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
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

// The proxy variables, in the order the client reads them: the first one set names the proxy.
inline constexpr std::array<const char*, 6> k_proxy_variables = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                                                 "https_proxy", "HTTP_PROXY", "http_proxy"};

// The variables that steer the HTTP transport, all unset by tests that exercise it.
inline constexpr auto k_transport_variables = [] {
  const std::array<const char*, 4> others = {"NO_PROXY", "no_proxy", "CORVANE_CA_BUNDLE", "CORVANE_STALL_SECONDS"};
  std::array<const char*, k_proxy_variables.size() + others.size()> all{};
  std::copy(others.begin(), others.end(), std::copy(k_proxy_variables.begin(), k_proxy_variables.end(), all.begin()));
  return all;
}();

} // namespace cvk::test
