/*
 * Renders the server's release history as HTML for a browser and guards it with a token sign-in. A
 * request enters through WebPages::route, which serves the style sheet and the sign-in form to
 * anyone, checks the bearer token or session cookie for the rest, and then picks a page from the
 * path. The page methods read records from the Store, parse each manifest with read_release, and
 * join strings of markup that html_page wraps and add_page_headers completes. Text from manifests,
 * devices and forms has to pass through html_escape on its way into that markup, since html_page
 * inserts the body as it is. The session table is the state changed here; it has its own mutex and
 * keeps hashes of the cookie values.
 */
#include "web.hpp"

#include "crypto.hpp"
#include "html.hpp"
#include "readers.hpp"

#include "manifest/canonical.hpp"
#include "manifest/changes.hpp"
#include "manifest/manifest.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace cvk::devserver {

namespace {

constexpr std::string_view k_cookie = "cvk_session";
// The same twelve hours are written twice: as a duration for the expiry in the session table, and
// below in seconds (43200) for the cookie's Max-Age. Change both together, or the browser and the
// server will disagree about when a session ends.
constexpr auto k_session_lifetime = std::chrono::hours(12);
constexpr long k_session_seconds = 12 * 3600;
// An upper bound on the session table, so that repeated sign-ins cannot make it grow without end.
// Sessions::open makes room by dropping entries when the bound is reached; it does not refuse the
// new sign-in.
constexpr std::size_t k_max_sessions = 1024;
// The limit in bytes that sign_in hands to read_whole_body. The form carries just a token and a
// path to return to, so a small limit is enough.
constexpr std::size_t k_max_sign_in_body = 4096;

// Served as its own resource at /style.css, because the content policy below permits styles from
// this origin and no inline ones: a style attribute or style element in a page would be ignored.
// The .mark classes must keep the words that change_mark writes as class names, such as "new" and
// "removed".
constexpr std::string_view k_style = R"css(:root {
  --ink: #1d2330; --muted: #5d6677; --line: #d9dee7; --paper: #ffffff; --band: #f4f6fa;
  --accent: #1f5fbf; --ok: #1d7a46; --bad: #b3261e; --warn: #8a6100;
}
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", sans-serif;
  color: var(--ink); background: var(--band); }
header { display: flex; align-items: center; gap: 1rem; padding: .7rem 1.5rem; background: #1d2330; color: #fff; }
header .brand { color: #fff; font-weight: 600; text-decoration: none; font-size: 1.05rem; }
header .note { color: #b8c0cf; font-size: .85rem; flex: 1; }
header form { margin: 0; }
header button { background: transparent; color: #fff; border: 1px solid #6b7486; border-radius: 4px;
  padding: .2rem .7rem; font: inherit; font-size: .85rem; cursor: pointer; }
main { max-width: 76rem; margin: 1.5rem auto; padding: 1.5rem 2rem; background: var(--paper);
  border: 1px solid var(--line); border-radius: 6px; }
h1 { font-size: 1.5rem; margin: .2rem 0 .4rem; overflow-wrap: anywhere; }
h2 { font-size: 1.1rem; margin: 1.8rem 0 .6rem; padding-bottom: .3rem; border-bottom: 1px solid var(--line); }
a { color: var(--accent); }
.lead, .muted { color: var(--muted); }
.crumbs { font-size: .9rem; color: var(--muted); }
table { border-collapse: collapse; width: 100%; font-size: .92rem; }
th, td { text-align: left; vertical-align: top; padding: .45rem .6rem; border-bottom: 1px solid var(--line); }
th { background: var(--band); font-weight: 600; white-space: nowrap; }
td.num { text-align: right; white-space: nowrap; }
code, pre, .mono { font-family: ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace; font-size: .85rem; }
td code, dd code { overflow-wrap: anywhere; }
pre { background: var(--band); border: 1px solid var(--line); border-radius: 4px; padding: .7rem;
  overflow: auto; max-height: 32rem; white-space: pre-wrap; overflow-wrap: anywhere; }
dl.fields { display: grid; grid-template-columns: max-content 1fr; gap: .35rem 1.2rem; margin: 1rem 0; }
dl.fields dt { color: var(--muted); }
dl.fields dd { margin: 0; overflow-wrap: anywhere; }
a.tags { text-decoration: none; }
.tag { display: inline-block; background: #e7eefb; color: #1b3f7a; border-radius: 3px; padding: 0 .4rem;
  margin: 0 .25rem .15rem 0; font-size: .85rem; }
.none { color: var(--muted); font-style: italic; }
.ok { color: var(--ok); font-weight: 600; }
.bad { color: var(--bad); font-weight: 600; }
.unknown { color: var(--warn); font-weight: 600; }
.scripts { margin-top: .25rem; font-size: .85rem; color: var(--muted); }
details summary { cursor: pointer; color: var(--accent); margin: .4rem 0; }
form.sign-in { max-width: 24rem; margin: 1rem 0; }
form.sign-in label { display: block; margin-bottom: .3rem; font-weight: 600; }
form.sign-in input { width: 100%; padding: .45rem .6rem; font: inherit; border: 1px solid var(--line); border-radius: 4px; }
form.sign-in button { margin-top: .8rem; padding: .45rem 1.2rem; font: inherit; background: var(--accent); color: #fff;
  border: 0; border-radius: 4px; cursor: pointer; }
.error { color: var(--bad); }
.mark { display: inline-block; border-radius: 3px; padding: 0 .4rem; font-size: .8rem; font-weight: 600; }
.mark.new { background: #e3f4ea; color: var(--ok); }
.mark.changed { background: #fbf0d9; color: var(--warn); }
.mark.unchanged, .mark.unknown { background: var(--band); color: var(--muted); font-weight: 400; }
.mark.removed { background: #fbe4e2; color: var(--bad); }
nav.pages, p.views { margin: .6rem 0; font-size: .9rem; color: var(--muted); }
nav.pages a, p.views a { margin: 0 .3rem; }
)css";

// Headers on every page: nothing runs, nothing loads from elsewhere, nothing is framed or cached.
void add_page_headers(Response& res) {
  // Everything is denied by default and then opened for what the pages use: the style sheet,
  // images from this origin and forms posted back to it. A page that gains a script or a font
  // needs a matching directive here, or the browser will drop it without showing an error in the
  // page.
  res.headers.emplace_back("Content-Security-Policy", "default-src 'none'; style-src 'self'; img-src 'self'; "
                                                      "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.headers.emplace_back("X-Frame-Options", "DENY");
  // Not "no-referrer": under it a browser sends "Origin: null" with the sign-in form, which same_origin()
  // cannot tell from a form of another site.
  res.headers.emplace_back("Referrer-Policy", "same-origin");
  // Keeps pages out of the browser's cache, so that going back after a sign-out asks the server
  // again. The style sheet in route does not use these headers, since it is meant to be cached for
  // a while.
  res.headers.emplace_back("Cache-Control", "no-store");
}

// Wraps a finished body in the common frame. The title is plain text and is escaped here, while
// the body is inserted as markup, so whoever builds it must already have escaped its values. The
// signed_in flag only decides whether the sign-out button appears; it checks nothing.
Response html_page(int status, std::string_view title, const std::string& body, bool signed_in) {
  Response res;
  res.status = status;
  res.content_type = "text/html; charset=utf-8";
  res.body = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
             html_escape(title) +
             " · cvk-devserver</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n<body>\n"
             "<header><a class=\"brand\" href=\"/\">cvk-devserver</a>"
             "<span class=\"note\">a development backend for cvk, not the Corvane service</span>";
  if (signed_in)
    res.body += "<form method=\"post\" action=\"/sign-out\"><button type=\"submit\">Sign out</button></form>";
  res.body += "</header>\n<main>\n" + body + "</main>\n</body>\n</html>\n";
  add_page_headers(res);
  return res;
}

// Takes both texts as plain text and escapes them, so an error message can be passed as it is. The
// page is built without the sign-out button, even when the visitor is signed in.
Response error_page(int status, std::string_view title, std::string_view text) {
  return html_page(status, title,
                   "<h1>" + html_escape(title) + "</h1>\n<p>" + html_escape(text) +
                       "</p>\n<p><a href=\"/\">The releases</a></p>\n",
                   false);
}

// Where to go after signing in: a path on this server (as sign_in_page writes it, percent-encoded), never
// another origin.
std::string local_target(const std::optional<std::string>& next) {
  // A target must start with exactly one slash. "/tagsets/k/3" passes, while "//host/x" falls back
  // to "/", because a browser reads two leading slashes as the start of another host.
  if (!next || !next->starts_with("/") || next->starts_with("//")) return "/";
  // Spaces, control characters and bytes outside ASCII are refused because the result goes into a
  // Location header, where a line break would begin a new header. The backslash is refused because
  // browsers treat it like a slash, which would turn "/\host" into "//host".
  bool plain = std::all_of(next->begin(), next->end(), [](char c) { return c > 0x20 && c < 0x7f && c != '\\'; });
  return plain ? *next : "/";
}

// Serves a plain visit (200), a visit or token that is not accepted (401) and a form that cannot
// be read (400). The next path travels in a hidden field and comes back with the token, so a
// failed attempt does not lose where the visitor was going. An empty problem leaves out the error
// line.
Response sign_in_page(int status, std::string_view next, std::string_view problem) {
  std::string body = "<h1>Sign in</h1>\n<p class=\"lead\">These pages show what this development server has "
                     "released. Sign in with the server's token: the one clients send as their bearer token "
                     "(cvk's CORVANE_TOKEN).</p>\n";
  if (!problem.empty()) body += "<p class=\"error\" id=\"sign-in-error\">" + html_escape(problem) + "</p>\n";
  body += "<form class=\"sign-in\" method=\"post\" action=\"/sign-in\">\n"
          "<label for=\"token\">Token</label>\n"
          "<input type=\"password\" id=\"token\" name=\"token\" autocomplete=\"current-password\" required autofocus>\n"
          "<input type=\"hidden\" name=\"next\" value=\"" +
          html_escape(next) + "\">\n<button type=\"submit\" id=\"sign-in\">Sign in</button>\n</form>\n";
  Response res = html_page(status, "Sign in", body, false);
  // HTTP requires a 401 answer to name a way to authenticate. Bearer is the scheme that signed_in
  // accepts, and browsers show no password dialog of their own for it, so the form stays in view.
  if (status == 401) res.headers.emplace_back("WWW-Authenticate", "Bearer");
  return res;
}

// Walks through the pairs of a Cookie header and returns the first value whose name matches
// exactly. For "a=1; cvk_session=xy" the second round trims the leading space and yields "xy". A
// pair is split at its first equals sign, so a value may contain more of them. The result is empty
// when nothing matches, which Sessions::valid takes as no session.
std::string cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    std::size_t semi = header.find(';');
    std::string_view pair = trim_ascii(header.substr(0, semi));
    // After the last pair there is no semicolon left, and the header must become empty here for
    // the loop to end. The substr call above has then already taken the whole rest, because npos
    // as a length means up to the end.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
  }
  return {};
}

// Used both to set the cookie and to remove it: an empty value with a Max-Age of 0 makes the
// browser discard it, provided that name and path are the same as when it was set. HttpOnly hides
// the value from scripts, and SameSite=Strict keeps it out of requests that come from other sites.
std::string session_cookie(std::string_view value, long max_age, bool tls) {
  std::string cookie = std::string(k_cookie) + "=" + std::string(value) +
                       "; Path=/; Max-Age=" + std::to_string(max_age) + "; HttpOnly; SameSite=Strict";
  // A browser does not send a Secure cookie back over plain HTTP to an ordinary host, so setting
  // this without TLS would make each sign-in appear to fail.
  if (tls) cookie += "; Secure";
  return cookie;
}

// Status 303 makes the browser fetch the target with GET after a POST, so reloading the resulting
// page does not submit the form again. The body is built before the location is moved into the
// header; the other way round it would read a moved-from string.
Response see_other(std::string location) {
  Response res;
  res.status = 303;
  res.content_type = "text/plain; charset=utf-8";
  res.body = "see " + location + "\n";
  res.headers.emplace_back("Location", std::move(location));
  add_page_headers(res);
  return res;
}

// A cross-site form may not sign anybody in (nor out): when the browser names the page's origin, it must
// be this server's own, as the request's Host header names it.
bool same_origin(const Request& req, bool tls) {
  // Clients that are not browsers usually send no Origin, and an absent header is accepted. The
  // text "null" is not empty and never equals the address built below, so it is refused.
  std::string_view origin = req.header("Origin");
  if (origin.empty()) return true;
  // The scheme comes from the tls flag and the rest from Host, port included, since an Origin has
  // the form scheme, host, port. The flag therefore has to match the scheme the browser used, or
  // its forms are refused.
  std::string own = std::string(tls ? "https://" : "http://") + std::string(req.header("Host"));
  return equals_ignore_case(origin, own);
}

// Returns markup with each tag already escaped, so callers insert it as it is. Where plain text is
// needed, as in a page title, tag_set_title is the counterpart.
std::string tag_chips(const std::vector<std::string>& tags) {
  if (tags.empty()) return "<span class=\"none\">no tags</span>";
  std::string out;
  for (const auto& tag : tags)
    out += (out.empty() ? "" : " ") + ("<span class=\"tag\">" + html_escape(tag) + "</span>");
  return out;
}

// Tells an absent value from an empty one: an absent text shows the word "none", while a text that
// is present but empty shows as nothing. script_block makes the same distinction with an empty
// box.
std::string optional_text(const std::optional<std::string>& text) {
  return text ? html_escape(*text) : "<span class=\"none\">none</span>";
}

std::string script_block(const std::optional<std::string>& script) {
  return script ? "<pre>" + html_escape(*script) + "</pre>" : "<span class=\"none\">none</span>";
}

// The payload of a download URL of this server ("<origin>/files/<id>/<name>"), with its name decoded.
std::optional<std::pair<std::string, std::string>> stored_payload(std::string_view url) {
  // The origin is skipped, not compared: what counts is the path after it. The scheme's own
  // slashes are stepped over by starting the next search three characters past the colon.
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::size_t slash = url.find('/', scheme + 3);
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view path = url.substr(slash);
  constexpr std::string_view prefix = "/files/";
  // The offsets follow from the layout. "/files/" takes 7 characters and the id 32, so the
  // separating slash is at index 39 and the name starts at index 40. The smallest accepted path
  // has 41 characters, which guarantees at least one character of name and keeps the index 39 in
  // range.
  if (!path.starts_with(prefix) || path.size() < prefix.size() + 34 || path[prefix.size() + 32] != '/')
    return std::nullopt;
  std::string id(path.substr(prefix.size(), 32));
  std::string name;
  std::string_view encoded = path.substr(prefix.size() + 33);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    unsigned value = 0;
    // Decodes a percent sign only when two hexadecimal digits follow. Comparing the end pointer
    // makes sure that both were consumed: "%20" becomes a space, but in "%4g" parsing stops after
    // one digit, so the percent sign is kept as an ordinary character. The first test keeps both
    // digits within the text.
    if (encoded[i] == '%' && i + 2 < encoded.size() &&
        std::from_chars(encoded.data() + i + 1, encoded.data() + i + 3, value, 16).ptr == encoded.data() + i + 3) {
      name.push_back(static_cast<char>(value));
      // Skips the two digits; the loop's own increment then steps past the percent sign.
      i += 2;
    } else {
      name.push_back(encoded[i]);
    }
  }
  return std::pair{std::move(id), std::move(name)};
}

// One asset of a manifest as a page shows it.
struct AssetView {
  // The fields hold plain text copied out of the manifest. They are escaped when asset_row writes
  // them, so they must not be escaped earlier.
  std::string name;
  std::string install_location; // empty for the root file system
  std::string hash;
  std::string download_location;
  std::optional<std::string> pre_install, post_install, file_type;
  std::optional<std::uint64_t> size; // when its payload is stored here
};

// Keeps the order of payload_entries, and release_page depends on that: it uses the same index for
// an asset and for its entry in the list of changes. Sorting or filtering here would put the wrong
// mark beside an asset.
std::vector<AssetView> assets_of(const manifest::ManifestInfo& m, const Store& store) {
  auto text = [](std::optional<std::string_view> value) -> std::optional<std::string> {
    if (!value) return std::nullopt;
    return std::string(*value);
  };
  std::vector<AssetView> assets;
  for (const manifest::EntryView e : manifest::payload_entries(m))
    assets.push_back({std::string(e.name), lossy_utf8(e.install_location), std::string(e.hash),
                      std::string(e.download_location), text(e.pre_install), text(e.post_install), text(e.file_type),
                      std::nullopt});
  // Each asset costs one lookup in the store. The size stays empty when the address does not have
  // the form of a payload URL, and also when the store has no payload with that id and name.
  for (auto& asset : assets)
    if (auto payload = stored_payload(asset.download_location))
      asset.size = store.payload_size(payload->first, payload->second);
  return assets;
}

// The total size of the assets whose payloads are stored here, and a note when some are not.
std::string total_size(const std::vector<AssetView>& assets) {
  // Adds up the known sizes and counts the unknown ones, so a partial sum is not taken for the
  // whole. Assets of 100 and 200 bytes and a third without a size give the text for 300 followed
  // by "(1 of 3 not stored here)".
  std::uint64_t total = 0;
  std::size_t missing = 0;
  for (const auto& asset : assets) {
    if (asset.size)
      total += *asset.size;
    else
      ++missing;
  }
  if (assets.empty()) return "<span class=\"none\">none</span>";
  std::string text = html_escape(readable_size(total));
  if (missing > 0)
    text += " <span class=\"muted\">(" + std::to_string(missing) + " of " + std::to_string(assets.size()) +
            " not stored here)</span>";
  return text;
}

std::string download_link(std::string_view url) {
  // Only a web address becomes a link: a manifest could name any scheme, "javascript:" among them.
  if (!(starts_with_ignore_case(url, "http://") || starts_with_ignore_case(url, "https://")))
    return url.empty() ? "<span class=\"none\">not uploaded</span>" : "<code>" + html_escape(url) + "</code>";
  // Escaping protects the attribute but does not change the scheme, which is why the scheme has to
  // be tested before this point.
  return "<a href=\"" + html_escape(url) + "\">download</a>";
}

// The signature's standing as a page shows it: a CSS class and a sentence.
std::pair<const char*, std::string> signature_status(const manifest::ManifestInfo& m, Store& store) {
  // Works through the reasons why no verdict is possible before giving one. "bad" is kept for a
  // manifest without a signature and for one that looks like this server's signature yet does not
  // verify; the cases in between are "unknown". The first value is also the CSS class.
  if (m.signature.empty()) return {"bad", "not signed"};
  // The signed text is rebuilt from the parsed manifest and is not the JSON as it was received, so
  // the layout of the stored file does not matter to the check.
  auto text = manifest::canonical_manifest_text(m);
  if (!text) return {"unknown", "not checked here: the manifest has no signed form"};
  // The result has three layers: no result means that the check could not be carried out, an empty
  // optional means that there is no signing key, and only the innermost bool says whether the
  // signature verifies. They must be tested in that order.
  auto verified = store.verify(*text, m.signature);
  if (!verified) return {"unknown", "not checked here: the signing key cannot be read"};
  if (!*verified) return {"unknown", "not checked here: this server has no signing key (remote signing is off)"};
  // The shape that Store::sign produces: 128 digits with lowercase letters. A signature of another
  // length or with other characters is put down to another signing method and reported as not
  // checked, not as wrong.
  bool hex = m.signature.size() == 128 && std::all_of(m.signature.begin(), m.signature.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
             });
  if (!hex) return {"unknown", "not checked here: not signed by this server (another signing method)"};
  if (**verified) return {"ok", "verifies with this server's signing key (remote signing)"};
  return {"bad", "does not verify with this server's signing key"};
}

// Plain text for the title element, which html_page escapes. Using tag_chips there would show its
// markup as text.
std::string tag_set_title(const TagSetRecord& set) {
  if (set.tags.empty()) return "no tags";
  std::string title;
  for (const auto& tag : set.tags)
    title += (title.empty() ? "" : ", ") + tag;
  return title;
}

// The path that route takes apart again, so the two must change together. Callers put the result
// into href attributes without escaping it, which relies on the key being the digest that names
// the set's folder.
std::string release_href(const TagSetRecord& set, std::size_t sequence) {
  return "/tagsets/" + set.key + "/" + std::to_string(sequence);
}

// The manifest of a stored release, or a note why it does not read.
struct ReadRelease {
  // The record is kept beside the parsed manifest so that a release whose manifest does not parse
  // can still be listed and its raw JSON shown. When the manifest is empty, problem holds the
  // parser's message.
  ReleaseRecord record;
  std::optional<manifest::ManifestInfo> manifest;
  std::string problem;
};

ReadRelease read_release(ReleaseRecord record) {
  // The argument is moved into the result first, so the parser has to read out.record from here
  // on; the parameter no longer holds the text.
  ReadRelease out{std::move(record), std::nullopt, {}};
  auto parsed = manifest::manifest_from_json(out.record.manifest);
  if (parsed)
    out.manifest = std::move(*parsed);
  else
    out.problem = parsed.error().message();
  return out;
}

// A release that was given no name carries its id as its name (cvk's default): it is shown by its id alone.
bool unnamed(const manifest::ManifestInfo& m) { return m.name.empty() || m.name == m.id; }

// The name cell of a release in a table: a link to its page, with the name or, for an unnamed release, a word
// that says so (its id is in the next cell).
std::string release_name_link(const std::string& href, const manifest::ManifestInfo& m) {
  return "<a class=\"release-link\" href=\"" + href + "\">" +
         (unnamed(m) ? std::string("<span class=\"none\">unnamed</span>") : html_escape(m.name)) + "</a>";
}

// How many assets a page of a release lists: a release of many thousands stays a page of a few hundred
// kilobytes, and its assets are paged through.
constexpr std::size_t k_assets_per_page = 200;
// A manifest (or backup) larger than this is linked as JSON rather than shown in the page.
constexpr std::size_t k_inline_json_bytes = 64 * 1024;

// The mark of a change, as the page shows it beside an asset.
std::string change_mark(std::string_view change) {
  // The word serves as both label and class name and is inserted without escaping, so it must be
  // one of the fixed words and not text from a manifest.
  return "<span class=\"mark " + std::string(change) + "\">" + std::string(change) + "</span>";
}

// One row of the assets table; `change` is "new", "changed", "unchanged", "removed" or "unknown".
std::string asset_row(const AssetView& a, std::string_view change) {
  // The cells must stay in the order of the heading row in release_page: change, name, location,
  // size, hash, payload. The file type and the scripts have no column of their own and go below
  // the name.
  std::string row = "<tr class=\"asset change-" + std::string(change) + "\"><td class=\"asset-change\">" +
                    change_mark(change) + "</td><td><span class=\"asset-name\">" + html_escape(a.name) + "</span>";
  std::string scripts;
  if (a.file_type) scripts += "type: <code>" + html_escape(*a.file_type) + "</code> ";
  if (a.pre_install) scripts += "before: <code>" + html_escape(*a.pre_install) + "</code> ";
  if (a.post_install) scripts += "after: <code>" + html_escape(*a.post_install) + "</code>";
  if (!scripts.empty()) row += "<div class=\"scripts\">" + scripts + "</div>";
  row += "</td><td class=\"asset-location\">" +
         (a.install_location.empty() ? std::string("<span class=\"none\">the root file system</span>")
                                     : "<code>" + html_escape(a.install_location) + "</code>") +
         "</td><td class=\"asset-size\">" +
         (a.size ? html_escape(readable_size(*a.size)) : std::string("<span class=\"none\">not stored here</span>")) +
         "</td><td><code class=\"asset-hash\">" + html_escape(a.hash) + "</code></td><td class=\"asset-link\">" +
         download_link(a.download_location) + "</td></tr>\n";
  return row;
}

// A count of one kind of change with its bytes, as far as the payloads are stored here.
std::string change_count(const manifest::ChangeTotal& total, std::string_view change) {
  // The byte figure covers only the payloads with a known size and is left out when there are
  // none. With a count of 3 of which 1 is unsized, the text is the count, the size of the other
  // two and "1 not stored here"; a count of 0 gives just "0 new".
  std::string text = "<span id=\"change-" + std::string(change) + "\">" + std::to_string(total.count) + "</span> " +
                     std::string(change);
  if (total.count > total.unsized) text += ", " + html_escape(readable_size(total.bytes));
  if (total.unsized > 0) text += ", " + std::to_string(total.unsized) + " not stored here";
  return text;
}

// The page's own address with a view and a page number.
std::string page_href(std::string_view base, bool changes, std::size_t page) {
  // Builds text for an attribute, with the ampersand already escaped, so the result must not be
  // escaped again. For the base "/tagsets/k/3", the changes view and page 2 the browser requests
  // "/tagsets/k/3?show=changes&page=2".
  std::string href = std::string(base) + "?";
  if (changes) href += "show=changes&amp;";
  return href + "page=" + std::to_string(page);
}

// "Page 2 of 25" with links to the first, previous, next and last pages; nothing for one page.
std::string page_links(std::string_view base, bool changes, std::size_t page, std::size_t pages) {
  // Expects a page between 1 and pages, which release_page ensures beforehand. On page 1 the links
  // back are left out, and on the last page the links forward.
  if (pages <= 1) return {};
  std::string nav = "<nav class=\"pages\">";
  if (page > 1)
    nav += "<a href=\"" + page_href(base, changes, 1) + "\">first</a><a class=\"previous-page\" href=\"" +
           page_href(base, changes, page - 1) + "\">previous</a>";
  nav += "page <span class=\"page-number\">" + std::to_string(page) + "</span> of " + std::to_string(pages);
  if (page < pages)
    nav += "<a class=\"next-page\" href=\"" + page_href(base, changes, page + 1) + "\">next</a><a href=\"" +
           page_href(base, changes, pages) + "\">last</a>";
  return nav + "</nav>\n";
}

// A page number from a query text; 1 when it is missing or not a number.
std::size_t page_number(const std::optional<std::string>& text) {
  // The whole text has to be a number: "25" gives 25, while "2x", "0", an empty text and a number
  // too large for the type all give 1. There is no upper limit here, because the number of pages
  // is not known yet; release_page applies it.
  std::size_t page = 0;
  if (!text) return 1;
  auto [end, err] = std::from_chars(text->data(), text->data() + text->size(), page);
  if (err != std::errc() || end != text->data() + text->size() || page == 0) return 1;
  return page;
}

} // namespace

Result<std::string> Sessions::open() {
  // The random value is made before the lock is taken, so other requests do not wait for it. A
  // failure leaves the function here, with the table unchanged.
  CVK_TRY_ASSIGN(std::string value, random_hex(32));
  auto now = Clock::now();
  std::lock_guard lock(m_mutex);
  // Expired sessions are removed only when the table is full, and if that frees nothing the one
  // closest to its expiry goes. All sessions have the same lifetime, so that is the one opened
  // first, and its owner has to sign in again.
  if (m_expiry.size() >= k_max_sessions) {
    std::erase_if(m_expiry, [now](const auto& entry) { return entry.second <= now; });
    if (m_expiry.size() >= k_max_sessions)
      m_expiry.erase(std::min_element(m_expiry.begin(), m_expiry.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  // The table keeps the hash while the caller gets the value itself, so the table's contents
  // cannot be used as cookies. The expiry is fixed at sign-in; valid does not extend it.
  m_expiry[sha256_hex(value)] = now + k_session_lifetime;
  return value;
}

bool Sessions::valid(std::string_view cookie) {
  // An empty string is what cookie_value returns when there is no cookie, so the usual case of a
  // visitor without a session ends before hashing and locking.
  if (cookie.empty()) return false;
  std::lock_guard lock(m_mutex);
  auto it = m_expiry.find(sha256_hex(cookie));
  if (it == m_expiry.end()) return false;
  // A session whose expiry equals the present moment counts as expired, in agreement with the
  // comparison in open. An expired entry is dropped as soon as it is asked for.
  if (it->second > Clock::now()) return true;
  m_expiry.erase(it);
  return false;
}

void Sessions::close(std::string_view cookie) {
  std::lock_guard lock(m_mutex);
  // Erasing by key does nothing when there is no such session, so signing out twice or without a
  // cookie is harmless.
  m_expiry.erase(sha256_hex(cookie));
}

// The set of paths that route can deal with. After the fixed paths, route cuts off the length of
// "/tagsets/" without testing for it, so a path added here needs its own branch there.
bool WebPages::handles(std::string_view path) {
  return path == "/" || path == "/style.css" || path == "/sign-in" || path == "/sign-out" ||
         path.starts_with("/tagsets/");
}

bool WebPages::takes_body(std::string_view method, std::string_view path) {
  // These are the same two POST requests that route passes to sign_in and sign_out. A new form has
  // to be added in both places.
  return method == "POST" && (path == "/sign-in" || path == "/sign-out");
}

bool WebPages::signed_in(const Request& req) {
  std::string_view auth = req.header("Authorization");
  // The 7 is the length of "Bearer " with its space. The comparison takes constant time so that
  // its duration does not reveal how much of a guessed token is right. A wrong bearer token is not
  // final: the cookie is still looked at.
  if (starts_with_ignore_case(auth, "Bearer ") && constant_time_equal(auth.substr(7), m_token)) return true;
  return m_sessions.valid(cookie_value(req.header("Cookie"), k_cookie));
}

// The order of the branches is the access rule. What comes before the signed_in check further down
// can be reached by anyone, and what comes after it needs the token or a session, so a new page
// with data belongs below that check.
Reply WebPages::route(const Request& req) {
  const std::string& path = req.path;
  bool get = req.method == "GET" || req.method == "HEAD";
  // Answered without signing in, because the sign-in page itself needs the style sheet. It may be
  // cached for 300 seconds, so a changed style can take up to five minutes to reach a browser.
  if (path == "/style.css" && get) {
    Response res;
    res.content_type = "text/css; charset=utf-8";
    res.body = std::string(k_style);
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    res.headers.emplace_back("Cache-Control", "max-age=300");
    return res;
  }
  if (path == "/sign-in" && req.method == "POST") return sign_in(req);
  if (path == "/sign-out" && req.method == "POST") return sign_out(req);
  if (path == "/sign-in" && get) return signed_in(req) ? Reply(see_other("/")) : Reply(sign_in_page(200, "/", ""));
  // The accepted uses of the two form paths have returned by now. What is left is a method that
  // the pages do not take, or a sign-out by GET, which is refused so that merely following a link
  // does not end a session.
  if (!get || path == "/sign-out") {
    Response res = error_page(405, "Method not allowed", "These pages only show; they change nothing.");
    res.headers.emplace_back("Allow", path == "/sign-out" ? "POST" : "GET, HEAD");
    return res;
  }
  // The wanted path is encoded so that it consists of the characters local_target accepts when the
  // form comes back. The query is not part of it, so a visitor who asked for a later page of
  // assets starts at the first one after signing in.
  if (!signed_in(req)) return sign_in_page(401, percent_encode(path, "/-._~"), "");
  if (path == "/") return front_page();
  // From here the path is taken apart without copying. "/tagsets/k/3/backup.json" leaves
  // "k/3/backup.json": the key is "k", the number "3" and the file "backup.json". The views point
  // into req.path and are used only while the request is being answered.
  std::string_view rest = std::string_view(path).substr(std::string_view("/tagsets/").size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return tag_set_page(rest);
  std::string_view number = rest.substr(slash + 1);
  // A release's page, or its manifest or backup manifest as JSON.
  std::string_view file;
  if (std::size_t file_slash = number.find('/'); file_slash != std::string_view::npos) {
    file = number.substr(file_slash + 1);
    number = number.substr(0, file_slash);
    // Requiring one of the two names also refuses an address that ends in a slash after the
    // number, since the file is then empty. Past this block an empty file therefore means the HTML
    // page.
    if (file != "manifest.json" && file != "backup.json")
      return error_page(404, "No such release", "There is no release at this address.");
  }
  std::size_t sequence = 0;
  auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), sequence);
  // The entire segment must be a number, so "", "3x" and a value too large for the type are
  // answered like a release that does not exist.
  if (number.empty() || err != std::errc() || end != number.data() + number.size())
    return error_page(404, "No such release", "There is no release at this address.");
  if (!file.empty()) return release_json(rest.substr(0, slash), sequence, file == "backup.json");
  return release_page(rest.substr(0, slash), sequence, req.query);
}

Reply WebPages::sign_in(const Request& req) {
  if (!same_origin(req, m_tls)) return error_page(403, "Refused", "A sign-in from another site is refused.");
  // Only the beginning is compared, because a browser may add a parameter such as a charset to the
  // content type.
  if (!starts_with_ignore_case(req.header("Content-Type"), "application/x-www-form-urlencoded"))
    return refusal(415, "expected an application/x-www-form-urlencoded body");
  // The rest runs once the body is there. The callback holds this and nothing of the request, so
  // the pages object has to live until the body has been read.
  return read_whole_body(k_max_sign_in_body, [this](std::string body) -> Response {
    // The values come back in the order of the names given, so index 0 is the token and index 1
    // the path. Reordering the names means changing both uses below.
    auto values = form_values(body, {"token", "next"});
    if (!values) return sign_in_page(400, "/", "The form could not be read: " + values.error().message());
    // Checked before the token, because the path is used in both outcomes: as the redirect after a
    // success and in the hidden field of the form after a failure.
    std::string next = local_target((*values)[1]);
    const std::optional<std::string>& token = (*values)[0];
    if (!token || !constant_time_equal(*token, m_token))
      return sign_in_page(401, next, "That is not this server's token.");
    // A session is made only after the token has matched, so failed attempts cannot fill the table
    // and push out the sessions of others.
    auto session = m_sessions.open();
    if (!session) return error_page(500, "Cannot sign in", "The server could not make a session.");
    Response res = see_other(next);
    res.headers.emplace_back("Set-Cookie", session_cookie(*session, k_session_seconds, m_tls));
    return res;
  });
}

Response WebPages::sign_out(const Request& req) {
  if (!same_origin(req, m_tls)) return error_page(403, "Refused", "A sign-out from another site is refused.");
  // The session is ended in the table as well as in the browser: a copy of the cookie that is
  // still kept somewhere stops working too. No check for being signed in is needed, since an
  // unknown cookie closes nothing.
  m_sessions.close(cookie_value(req.header("Cookie"), k_cookie));
  Response res = see_other("/");
  res.headers.emplace_back("Set-Cookie", session_cookie("", 0, m_tls));
  return res;
}

Response WebPages::front_page() {
  auto sets = m_store.tag_sets();
  auto devices = m_store.devices();
  auto tokens = m_store.enrollment_token_count();
  // One failed read gives an error page instead of a page with gaps, which could be mistaken for a
  // server without releases or devices.
  if (!sets || !devices || !tokens)
    return error_page(500, "Cannot read the data directory", "The server could not read what it keeps.");

  std::string body = "<h1>Releases</h1>\n<p class=\"lead\">The current release of each tag set: the manifest that "
                     "devices with these tags receive.</p>\n";
  if (sets->empty()) {
    body += "<p class=\"none\" id=\"no-releases\">No release yet: <code>cvk release</code> publishes one.</p>\n";
  } else {
    body += "<table id=\"tag-sets\">\n<thead><tr><th>Tag set</th><th>Version</th><th>Name</th><th>ID</th>"
            "<th>Time (UTC)</th><th>Assets</th><th>Size</th><th>Releases</th></tr></thead>\n<tbody>\n";
    for (const auto& set : *sets) {
      // Releases are counted from 1, so the number of releases is also the sequence of the newest
      // one. A set whose newest record cannot be read is left out of the table and does not fail
      // the page.
      auto record = m_store.release(set.key, set.releases);
      if (!record || !*record) continue;
      ReadRelease current = read_release(std::move(**record));
      std::string href = release_href(set, set.releases);
      body += "<tr class=\"tag-set\"><td><a class=\"tags tag-set-link\" href=\"/tagsets/" + set.key + "\">" +
              tag_chips(set.tags) + "</a></td>";
      if (current.manifest) {
        const auto& m = *current.manifest;
        auto assets = assets_of(m, m_store);
        body += "<td class=\"num\">" + std::to_string(m.version) + "</td><td>" + release_name_link(href, m) +
                "</td><td><code>" + html_escape(m.id) + "</code></td><td>" + html_escape(readable_timestamp(m.ts)) +
                "</td><td class=\"num\">" + std::to_string(assets.size()) + "</td><td>" + total_size(assets) + "</td>";
      } else {
        // The six columns replaced are those from version to size; the cells for the tag set and
        // the number of releases are written in either case. Adding a column to the heading means
        // changing this number.
        body +=
            "<td colspan=\"6\"><a class=\"release-link\" href=\"" + href + "\">a manifest that does not read</a></td>";
      }
      body +=
          "<td class=\"num\"><a href=\"/tagsets/" + set.key + "\">" + std::to_string(set.releases) + "</a></td></tr>\n";
    }
    body += "</tbody>\n</table>\n";
  }

  body += "<h2>Devices</h2>\n<p><span id=\"enrollment-tokens\">" + std::to_string(*tokens) +
          "</span> enrollment token" + (*tokens == 1 ? "" : "s") + " issued, <span id=\"device-count\">" +
          std::to_string(devices->size()) + "</span> device" + (devices->size() == 1 ? "" : "s") + " registered.</p>\n";
  if (!devices->empty()) {
    body += "<table id=\"devices\">\n<thead><tr><th>ID</th><th>Label</th><th>Registered (UTC)</th></tr></thead>\n"
            "<tbody>\n";
    for (const auto& device : *devices)
      body += "<tr class=\"device\"><td><code>" + html_escape(device.id) + "</code></td><td class=\"device-label\">" +
              html_escape(device.label) + "</td><td>" + html_escape(readable_iso_time(device.created)) + "</td></tr>\n";
    body += "</tbody>\n</table>\n";
  }
  return html_page(200, "Releases", body, true);
}

Response WebPages::tag_set_page(std::string_view key) {
  auto set = m_store.tag_set(key);
  if (!set) return error_page(500, "Cannot read the data directory", "The server could not read this tag set.");
  // A set without releases is answered like an unknown one, so the page below can count on at
  // least one row to try.
  if (!*set || (*set)->releases == 0)
    return error_page(404, "No such tag set", "No release was made for a tag set at this address.");
  const TagSetRecord& s = **set;
  std::string body = "<nav class=\"crumbs\"><a href=\"/\">Releases</a> › tag set</nav>\n<h1 id=\"tag-set-tags\">" +
                     tag_chips(s.tags) + "</h1>\n<p class=\"lead\">" + std::to_string(s.releases) + " release" +
                     (s.releases == 1 ? "" : "s") +
                     " for this tag set, the newest first; devices receive the first one.</p>\n"
                     "<table id=\"releases\">\n<thead><tr><th>#</th><th>Version</th><th>Name</th><th>ID</th>"
                     "<th>Time (UTC)</th><th>Payloads</th><th>Size</th><th>Backup</th><th>Received (UTC)</th></tr>"
                     "</thead>\n<tbody>\n";
  // Counts down to put the newest first. The counter is unsigned, and the loop ends properly
  // because the condition fails at 0, before a further decrement could wrap around. Each row reads
  // and parses a whole manifest and looks up the size of each payload, so the cost grows with the
  // length of the history.
  for (std::size_t n = s.releases; n >= 1; --n) {
    auto record = m_store.release(s.key, n);
    if (!record || !*record) continue;
    ReadRelease r = read_release(std::move(**record));
    std::string href = release_href(s, n);
    body += "<tr class=\"release\"><td class=\"num\">" + std::to_string(n) + "</td>";
    if (r.manifest) {
      const auto assets = assets_of(*r.manifest, m_store);
      body += "<td class=\"num\">" + std::to_string(r.manifest->version) + "</td><td>" +
              release_name_link(href, *r.manifest) + "</td><td><code>" + html_escape(r.manifest->id) +
              "</code></td><td>" + html_escape(readable_timestamp(r.manifest->ts)) +
              "</td><td class=\"num release-payloads\">" + std::to_string(assets.size()) +
              "</td><td class=\"release-size\">" + total_size(assets) + "</td>";
    } else {
      body +=
          "<td colspan=\"6\"><a class=\"release-link\" href=\"" + href + "\">a manifest that does not read</a></td>";
    }
    body += std::string("<td>") + (r.record.backup ? "yes" : "no") + "</td><td>" +
            html_escape(readable_iso_time(r.record.received)) + "</td></tr>\n";
  }
  body += "</tbody>\n</table>\n";
  return html_page(200, tag_set_title(s), body, true);
}

Response WebPages::release_page(std::string_view key, std::size_t sequence, std::string_view query) {
  auto set = m_store.tag_set(key);
  auto record = m_store.release(key, sequence);
  if (!set || !record)
    return error_page(500, "Cannot read the data directory", "The server could not read this release.");
  if (!*set || !*record) return error_page(404, "No such release", "There is no release at this address.");
  const TagSetRecord& s = **set;
  ReadRelease r = read_release(std::move(**record));
  const std::string href = release_href(s, sequence);
  // Plain text at this point: it is escaped once for the heading and once by html_page for the
  // title element, so it must not be escaped here.
  std::string title = !r.manifest            ? "release " + std::to_string(sequence)
                      : unnamed(*r.manifest) ? std::string("Unnamed release")
                                             : r.manifest->name;

  std::string body = "<nav class=\"crumbs\"><a href=\"/\">Releases</a> › <a class=\"tags\" href=\"/tagsets/" + s.key +
                     "\">" + tag_chips(s.tags) + "</a> › release " + std::to_string(sequence) + "</nav>\n<h1>" +
                     html_escape(title) + "</h1>\n<p class=\"lead\">Release " + std::to_string(sequence) + " of " +
                     std::to_string(s.releases) + " for this tag set" +
                     (sequence == s.releases ? ": the one devices receive now." : ", since replaced by a newer one.") +
                     "</p>\n";
  if (!r.manifest) {
    body += "<p class=\"error\">The manifest does not read: " + html_escape(r.problem) + "</p>\n";
  } else {
    const auto& m = *r.manifest;
    auto [status_class, status_text] = signature_status(m, m_store);
    auto assets = assets_of(m, m_store);

    // The change against the release before it in this tag set, the one devices had until this one came.
    std::optional<ReadRelease> previous;
    // The guard keeps the number below from reaching 0, as sequences start at 1. A previous
    // release that cannot be read leaves the optional empty, which is treated further down like
    // one that does not parse.
    if (sequence > 1) {
      auto before = m_store.release(key, sequence - 1);
      if (before && *before) previous = read_release(std::move(**before));
    }
    // Points into previous, which therefore has to stay unchanged for as long as the pointer is
    // used. It is null for a first release and also when the earlier one does not read; the
    // sequence number tells these two cases apart below.
    const manifest::ManifestInfo* older = previous && previous->manifest ? &*previous->manifest : nullptr;
    const manifest::ManifestChanges changes = manifest::compare_manifests(older, m);
    // A removed asset is known only by its index in the older manifest, and this list turns that
    // index back into a name, a location and a size.
    const manifest::PayloadEntries older_entries = manifest::payload_entries(older != nullptr ? *older : m);
    auto older_size = [&](std::size_t i) -> std::optional<std::uint64_t> {
      auto payload = stored_payload(older_entries[i].download_location);
      return payload ? m_store.payload_size(payload->first, payload->second) : std::nullopt;
    };
    // The totals ask for sizes by index through two functions: the first looks in this release's
    // assets, the second in the older release's entries. Mixing them up would give the sizes of
    // unrelated payloads.
    const manifest::ChangeTotals totals = manifest::change_totals(
        changes, [&](std::size_t i) { return assets[i].size; }, older_size);
    // Holds finished markup, links included, and is inserted into the page without escaping.
    std::string change_text;
    if (sequence == 1) {
      change_text = "the first release of this tag set: every asset is new";
    } else if (older == nullptr) {
      change_text = "not known: release " + std::to_string(sequence - 1) + " does not read";
    } else {
      change_text = "against <a href=\"" + release_href(s, sequence - 1) + "\">release " +
                    std::to_string(sequence - 1) + "</a>: " + change_count(totals.added, "new") + " · " +
                    change_count(totals.changed, "changed") + " · " + change_count(totals.unchanged, "unchanged") +
                    " · " + change_count(totals.removed, "removed");
    }

    body += "<dl class=\"fields\">\n"
            "<dt>Version</dt><dd id=\"release-version\">" +
            std::to_string(m.version) + "</dd>\n<dt>Name</dt><dd id=\"release-name\">" +
            (unnamed(m) ? std::string("<span class=\"none\">none: the release is known by its ID</span>")
                        : html_escape(m.name)) +
            "</dd>\n<dt>ID</dt><dd><code id=\"release-id\">" + html_escape(m.id) +
            "</code></dd>\n<dt>Time</dt><dd><span id=\"release-time\">" + html_escape(readable_timestamp(m.ts)) +
            "</span> <span class=\"muted\">(timestamp <code id=\"release-ts\">" + html_escape(m.ts) +
            "</code>)</span></dd>\n<dt>Comment</dt><dd>" + optional_text(m.comment) + "</dd>\n<dt>Tags</dt><dd>" +
            tag_chips(s.tags) + "</dd>\n<dt>Assets</dt><dd><span id=\"asset-count\">" + std::to_string(assets.size()) +
            "</span> (" + total_size(assets) + ")" + "</dd>\n<dt>Changes</dt><dd id=\"changes\">" + change_text +
            "</dd>\n<dt>Received</dt><dd>" + html_escape(readable_iso_time(r.record.received)) +
            "</dd>\n<dt>Signature</dt><dd id=\"signature-status\" class=\"" + status_class + "\">" +
            html_escape(status_text) + "</dd>\n</dl>\n";

    body += "<h2>Install scripts</h2>\n<dl class=\"fields\">\n<dt>Before installing</dt><dd id=\"pre-install\">" +
            script_block(m.pre_install) + "</dd>\n<dt>After installing</dt><dd id=\"post-install\">" +
            script_block(m.post_install) + "</dd>\n<dt>After the reboot</dt><dd id=\"post-reboot\">" +
            script_block(m.post_reboot) + "</dd>\n</dl>\n";

    // The assets listed: all of them, or only the changes (new and changed ones, then those removed), a page
    // at a time.
    auto values = form_values(query, {"show", "page"});
    // A query that cannot be read is not an error: it shows the full list from page 1. The same
    // goes for a value of show other than "changes".
    const bool only_changes = values && (*values)[0] == "changes";
    std::size_t page = values ? page_number((*values)[1]) : 1;
    // One list of numbers covers two sources. With 5 assets, the values 0 to 4 are assets of this
    // release, and 7 is entry 2 of the older one, since 7 - 5 = 2. The row loop below undoes this
    // with the same subtraction.
    std::vector<std::size_t> listed; // indices of `assets`, then of the older release's entries past them
    for (std::size_t i = 0; i < assets.size(); ++i) {
      if (!only_changes || changes.entries[i] != manifest::Change::unchanged) listed.push_back(i);
    }
    if (only_changes) {
      for (std::size_t index : changes.removed)
        listed.push_back(assets.size() + index);
    }
    // Division rounded up: 401 rows give (401 + 199) / 200 = 3 pages and 200 rows give 1. An empty
    // list would give 0, so the result is raised to 1 to leave a valid page number.
    const std::size_t pages = std::max<std::size_t>(1, (listed.size() + k_assets_per_page - 1) / k_assets_per_page);
    // A page beyond the end shows the last one. This also keeps the first row computed below from
    // lying past the end of the list.
    page = std::min(page, pages);

    body += "<h2 id=\"assets-heading\">Assets</h2>\n";
    const std::size_t change_count_all = totals.added.count + totals.changed.count + totals.removed.count;
    const std::string changes_text =
        std::to_string(change_count_all) + (change_count_all == 1 ? " change" : " changes");
    body += "<p class=\"views\">Show: " +
            (only_changes ? "<a id=\"show-all\" href=\"" + href + "\">all " + std::to_string(assets.size()) + "</a>"
                          : "<strong>all " + std::to_string(assets.size()) + "</strong>") +
            " · " +
            (only_changes ? "<strong>" + changes_text + "</strong>"
                          : "<a id=\"show-changes\" href=\"" + href + "?show=changes\">" + changes_text + "</a>") +
            "</p>\n";
    if (listed.empty()) {
      body += "<p class=\"none\">none</p>\n";
    } else {
      const std::string nav = page_links(href, only_changes, page, pages);
      body += nav + "<table id=\"assets\">\n<thead><tr><th>Change</th><th>Name</th><th>Installed at</th><th>Size</th>"
                    "<th>SHA-256</th><th>Payload</th></tr></thead>\n<tbody>\n";
      // Pages count from 1 and rows from 0: page 2 of 401 rows covers the rows 200 to 399, and
      // page 3 only row 400, because the end is cut off at the length of the list.
      const std::size_t first = (page - 1) * k_assets_per_page;
      const std::size_t last = std::min(listed.size(), first + k_assets_per_page);
      for (std::size_t n = first; n < last; ++n) {
        const std::size_t i = listed[n];
        if (i < assets.size()) {
          // Against a release before it that does not read, no change is known.
          body += asset_row(assets[i], sequence > 1 && older == nullptr ? std::string_view("unknown")
                                                                        : manifest::change_name(changes.entries[i]));
        } else {
          // A removed asset exists only in the older release, so its row shows that release's
          // hash, location and payload link. Its file type and scripts are left empty and do not
          // appear.
          const manifest::EntryView e = older_entries[i - assets.size()];
          AssetView gone{std::string(e.name), lossy_utf8(e.install_location),
                         std::string(e.hash), std::string(e.download_location),
                         std::nullopt,        std::nullopt,
                         std::nullopt,        older_size(i - assets.size())};
          body += asset_row(gone, "removed");
        }
      }
      body += "</tbody>\n</table>\n" + nav;
    }

    body += "<h2>Signature</h2>\n<p class=\"" + std::string(status_class) + "\">" + html_escape(status_text) +
            "</p>\n" +
            (m.signature.empty() ? std::string("<p class=\"none\">no signature</p>\n")
                                 : "<pre id=\"signature\">" + html_escape(m.signature) + "</pre>\n");
  }

  body += "<h2>Backup manifest</h2>\n";
  if (!r.record.backup) {
    body += "<p class=\"none\" id=\"no-backup\">None came with this release.</p>\n";
  } else {
    // A backup that does not parse merely loses the table of fields; its text is still offered
    // below.
    auto backup = manifest::manifest_from_json(*r.record.backup);
    body += "<p class=\"lead\">The release that was current when this one came, kept as its backup.</p>\n";
    if (backup)
      body += "<dl class=\"fields\" id=\"backup\">\n<dt>Version</dt><dd id=\"backup-version\">" +
              std::to_string(backup->version) + "</dd>\n<dt>Name</dt><dd>" + html_escape(backup->name) +
              "</dd>\n<dt>ID</dt><dd><code id=\"backup-id\">" + html_escape(backup->id) +
              "</code></dd>\n<dt>Time</dt><dd>" + html_escape(readable_timestamp(backup->ts)) + "</dd>\n</dl>\n";
    // A text of exactly 65536 bytes is still shown in the page. A larger one is linked instead,
    // and release_json delivers it at that address.
    if (r.record.backup->size() <= k_inline_json_bytes) {
      body += "<details><summary>The backup manifest as JSON</summary>\n<pre id=\"raw-backup\">" +
              html_escape(*r.record.backup) + "</pre>\n</details>\n";
    } else {
      body += "<p><a id=\"raw-backup-link\" href=\"" + href + "/backup.json\">The backup manifest as JSON</a> (" +
              html_escape(readable_size(r.record.backup->size())) + ")</p>\n";
    }
  }
  // Stands outside the branch for a manifest that parses, so the raw text can also be looked at
  // when the parser has rejected it.
  if (r.record.manifest.size() <= k_inline_json_bytes) {
    body += "<h2>The manifest as JSON</h2>\n<pre id=\"raw-manifest\">" + html_escape(r.record.manifest) + "</pre>\n";
  } else {
    body += "<h2>The manifest as JSON</h2>\n<p><a id=\"raw-manifest-link\" href=\"" + href +
            "/manifest.json\">The manifest as JSON</a> (" + html_escape(readable_size(r.record.manifest.size())) +
            ")</p>\n";
  }
  return html_page(200, title, body, true);
}

// Sends the stored text without parsing it, so a manifest that does not read can still be fetched
// in full. The caller has to have checked the sign-in already, as route does.
Response WebPages::release_json(std::string_view key, std::size_t sequence, bool backup) {
  auto record = m_store.release(key, sequence);
  if (!record) return error_page(500, "Cannot read the data directory", "The server could not read this release.");
  // The order matters: the record must be known to exist before its backup is looked at. A request
  // for a backup that did not come with the release is a 404, not an empty document.
  if (!*record || (backup && !(*record)->backup))
    return error_page(404, "No such manifest", "There is no manifest at this address.");
  Response res;
  res.content_type = "application/json";
  // Moves the text out instead of copying it, as it may be large. The record belongs to this call
  // and is not used again afterwards.
  res.body = backup ? std::move(*(*record)->backup) : std::move((*record)->manifest);
  add_page_headers(res);
  return res;
}

} // namespace cvk::devserver
