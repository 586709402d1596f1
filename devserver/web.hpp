#pragma once

#include "http.hpp"
#include "store.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace cvk::devserver {

// The sessions of people signed in to the pages: random cookie values, kept as their digests, each valid
// for some hours. Held in memory only: a restart signs everybody out.
class Sessions {
public:
  // Open a session; its cookie value, or an error when the random source fails.
  Result<std::string> open();
  // Whether `cookie` is the value of an open session that has not expired.
  bool valid(std::string_view cookie);
  // End the session of `cookie`, if there is one.
  void close(std::string_view cookie);

private:
  using Clock = std::chrono::steady_clock;
  std::mutex m_mutex;
  std::map<std::string, Clock::time_point> m_expiry;
};

// The read-only pages at "/" that show what was released: the tag sets with their current release, each
// release with its assets, scripts, backup, raw manifest and signature, and the registered devices. A
// person signs in with the server's token, which sets a session cookie; a request with the bearer token
// is let in as well. The pages are plain HTML with one style sheet, need no script and load nothing from
// elsewhere.
class WebPages {
public:
  // `tls`: the server speaks HTTPS, so the session cookie is marked Secure.
  WebPages(Store& store, std::string token, bool tls) : m_store(store), m_token(std::move(token)), m_tls(tls) {}

  // Whether `path` belongs to the pages: "/", "/style.css", "/sign-in", "/sign-out" and "/tagsets/...".
  static bool handles(std::string_view path);
  // Whether a request to `path` with `method` carries a body that the pages read (the sign-in form).
  static bool takes_body(std::string_view method, std::string_view path);

  // Answer a request for one of the pages.
  Reply route(const Request& req);

private:
  bool signed_in(const Request& req);
  Reply sign_in(const Request& req);
  Response sign_out(const Request& req);
  Response front_page();
  Response tag_set_page(std::string_view key);
  // `query`: which assets the page lists ("show=changes" for only the changes) and which page of them ("page=N").
  Response release_page(std::string_view key, std::size_t sequence, std::string_view query);
  // The manifest of a release, or its backup manifest, as it was received.
  Response release_json(std::string_view key, std::size_t sequence, bool backup);

  Store& m_store;
  std::string m_token;
  bool m_tls = false;
  Sessions m_sessions;
};

} // namespace cvk::devserver
