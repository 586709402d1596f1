#include "backend/session.hpp"

#include "backend/ca_bundle.hpp"
#include "backend/curl_library.hpp"
#include "backend/download_url.hpp"
#include "backend/trusted_roots.hpp"
#include "manifest/released.hpp"
#include "util/text.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>

namespace cvk::backend {

namespace {

constexpr long k_max_stall_seconds = 100'000'000;

} // namespace

Result<std::string> base_url_from_environment() {
  const char* value = std::getenv("CORVANE_BACKEND");
  if (value == nullptr) return std::string(k_default_base_url);
  // A value that is set is the backend meant, whatever it holds: one that cannot be used fails every request
  // rather than sending the token to the default origin.
  if (!is_valid_utf8(value)) {
    return fail("CORVANE_BACKEND is " + debug_quoted(lossy_utf8(value)) + ", which is not valid UTF-8");
  }
  std::string_view url(value);
  while (url.ends_with('/'))
    url.remove_suffix(1);
  const std::string named = "CORVANE_BACKEND is " + debug_quoted(value) + ", which ";
  if (!starts_with_ignore_case(url, "http://") && !starts_with_ignore_case(url, "https://")) {
    std::string message = named + "is not an http:// or https:// URL";
    // "127.0.0.1:41403" or "backend.example": a scheme is what it lacks.
    const std::string with_scheme = "https://" + std::string(url);
    if (url.find("://") == std::string_view::npos && !manifest::download_url_text_fault(with_scheme)) {
      message += " (such as " + with_scheme + ")";
    }
    return fail(std::move(message));
  }
  if (auto fault = manifest::download_url_text_fault(url)) return fail(named + *fault);
  // Requests append their paths to the base URL: after a query or a fragment they would be lost.
  const std::string_view after_scheme = url.substr(url.find("://") + 3);
  if (after_scheme.find('?') != std::string_view::npos) {
    return fail(named + "has a query (\"?...\"); the paths of requests are appended to it");
  }
  if (after_scheme.find('#') != std::string_view::npos) {
    return fail(named + "has a fragment (\"#...\"); the paths of requests are appended to it");
  }
  return std::string(url);
}

struct BaseUrl::State {
  Result<std::string> url;
  std::string variable_value; // CORVANE_BACKEND as set, when the URL came from it: libcurl's parser checks it
  std::once_flag checked;
};

BaseUrl::BaseUrl(std::string url) : BaseUrl(Result<std::string>(std::move(url))) {}

BaseUrl::BaseUrl(Result<std::string> url) : m_state(std::make_shared<State>()) { m_state->url = std::move(url); }

BaseUrl BaseUrl::from_environment() {
  BaseUrl base(base_url_from_environment());
  if (const char* value = std::getenv("CORVANE_BACKEND"); value != nullptr && base.m_state->url) {
    base.m_state->variable_value = value;
  }
  return base;
}

const Result<std::string>& BaseUrl::checked() const {
  State& state = *m_state;
  if (!state.variable_value.empty()) {
    std::call_once(state.checked, [&state] {
      // A library that cannot be loaded is the request's own error, not the variable's.
      if (curl_library_problem()) return;
      if (auto fault = download_url_fault(*state.url)) {
        state.url = fail("CORVANE_BACKEND is " + debug_quoted(state.variable_value) + ", which " + *fault);
      }
    });
  }
  return state.url;
}

Result<long> stall_seconds_from_environment() {
  const char* value = std::getenv("CORVANE_STALL_SECONDS");
  if (value == nullptr || *value == '\0') return k_default_stall_seconds;
  const std::string_view text(value);
  long seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Parsing stops at the first character that is no digit, so the end must be checked too: "60s"
  // is refused, as are "+5", "-1" and "100000001".
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 0 || seconds > k_max_stall_seconds) {
    return fail("CORVANE_STALL_SECONDS is " + debug_quoted(lossy_utf8(text)) +
                ": expected a whole number of seconds (0 turns the limit off)");
  }
  return seconds;
}

std::shared_ptr<const std::string> Session::built_in_roots() {
  // Made on the first call and then shared by all sessions.
  static const auto roots = std::make_shared<const std::string>(k_ca_bundle);
  return roots;
}

Session Session::from_environment(std::optional<std::string> token, std::vector<std::string> tags, Tuning tuning) {
  Session session;
  session.base_url = BaseUrl::from_environment();
  session.token = std::move(token);
  session.tags = std::move(tags);
  session.proxy = proxy_settings_from_environment();
  auto roots = trusted_roots_from_environment();
  if (roots) {
    session.roots = std::make_shared<const std::string>(std::move(*roots));
  } else {
    session.roots = std::unexpected(std::move(roots).error());
  }
  session.stall_seconds = stall_seconds_from_environment();
  session.retries = tuning.retries;
  session.transfers = tuning.transfers == 0 ? 1 : tuning.transfers;
  return session;
}

} // namespace cvk::backend
