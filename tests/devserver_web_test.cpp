// The pages of cvk-devserver over HTTP: signing in, what the pages show, and that every value stays text.
#include "manifest/manifest.hpp"
#include "signing/sign.hpp"
#include "support/devserver_process.hpp"
#include "support/manifest_edit.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <httplib.h>

#include <openssl/evp.h>

#include <filesystem>
#include <string>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;

// Given to the server process at start and sent by bearer() and sign_in(). The sign-in test also
// searches the cookie and the server's log for it, so it must stay a string that turns up in
// neither by chance.
constexpr const char* k_token = "web-test-token";
// Separates the parts of the multipart bodies below, so no manifest or payload sent by these tests
// may contain it.
constexpr const char* k_boundary = "WebBoundary7";

httplib::Headers bearer() { return {{"Authorization", std::string("Bearer ") + k_token}}; }

// Builds the multipart body by hand, with the backup part, when there is one, ahead of the release
// part. An empty `backup` leaves its part out altogether instead of sending an empty one.
std::string release_body(const std::string& manifest, const std::string& backup = "") {
  std::string body;
  // The blank line ends the part's headers. The line break after the data belongs to the next
  // delimiter, so it does not become part of the manifest.
  auto part = [&](const char* name, const std::string& data) {
    body += std::string("--") + k_boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"; filename=\"m.json\"\r\n\r\n" + data + "\r\n";
  };
  if (!backup.empty()) part("backup_manifest", backup);
  part("release_manifest", manifest);
  return body + "--" + k_boundary + "--\r\n";
}

// The boundary is named here without the two leading hyphens that each delimiter in the body
// carries. Both sides take it from k_boundary, since a mismatch would leave the server unable to
// find the parts.
std::string multipart_type() { return std::string("multipart/form-data; boundary=") + k_boundary; }

// `name` goes into the quoted filename unescaped, so callers must pass names without quotes or
// line breaks.
std::string payload_body(const std::string& name, const std::string& content) {
  return std::string("--") + k_boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\n\r\n" + content + "\r\n--" + k_boundary + "--\r\n";
}

// How often `needle` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes after the whole match, so overlapping matches count once: "aa" occurs once
  // in "aaa". `needle` must not be empty, as the position would then never advance.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// A manifest whose every text field tries to break out of the page.
manifest::ManifestInfo hostile_manifest() {
  manifest::ManifestInfo m;
  // The quote and bracket would close an attribute value and its tag, and the rest would open a
  // bold element. The plain start of the id survives escaping, so tests can search for it either
  // way.
  m.id = "01HOSTILE\"><b>id";
  m.ts = "1700000000.5";
  m.version = 7;
  m.name = "<script>alert(1)</script>";
  m.comment = "it's & \"quoted\"";
  m.post_install = "echo '<img src=x onerror=alert(2)>'";
  manifest::FileEntry f;
  f.name = "a<b>.bin";
  f.install_location = "/opt/<app>/a.bin";
  // Escaping alone would not disarm this one: it holds no markup and does its harm only as the
  // target of a link.
  f.download_location = "javascript:alert(3)";
  f.hash = std::string(64, 'a');
  m.files.push_back(f);
  return m;
}

// The name of a one-tag set's folder, and of its pages: the SHA-256 of its tags, each ended by a line feed.
std::string tag_set_key(const std::string& tag) {
  unsigned char digest[32];
  unsigned int size = 0;
  std::string text = tag + "\n";
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  // High half first, so byte 0xaf becomes "af" and 32 bytes give 64 lowercase digits. The unsigned
  // type keeps the shift from producing a negative index.
  for (unsigned char c : digest) {
    hex.push_back("0123456789abcdef"[c >> 4]);
    hex.push_back("0123456789abcdef"[c & 15]);
  }
  return hex;
}

// Gives each test its own sandbox, server process and HTTP client, so releases and sessions from
// one test are not seen by another.
class DevServerWeb : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipping here returns before the server exists. GoogleTest then leaves out the test body but
    // still calls TearDown, which is why that checks `server` for null.
    if (devserver_binary().empty()) GTEST_SKIP() << "cvk-devserver is not built";
    server = std::make_unique<DevServerProcess>(box.root() / "data", k_token);
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_read_timeout(20, 0);
  }
  void TearDown() override {
    if (server) {
      // Applies to every test that started a server: a nonzero result from stop() fails the test
      // even when all its own checks passed, and the log is printed with it.
      EXPECT_EQ(server->stop(), 0) << server->log();
    }
  }
  // Sign in with `token` as a browser's form would; the answer.
  httplib::Result sign_in(const std::string& token, const httplib::Headers& headers = {}) {
    // `token` is put into the form unescaped, so it must hold no character with a meaning there.
    // The `next` field decodes to "/", the address a successful sign-in is expected to redirect
    // to.
    return client->Post("/sign-in", headers, "token=" + token + "&next=%2F", "application/x-www-form-urlencoded");
  }
  // Store a payload as cvk uploads one; its download URL.
  std::string upload(const std::string& name, const std::string& content) {
    auto res = client->Post("/ota_files", bearer(), payload_body(name, content), multipart_type().c_str());
    // The ASSERT macros return without a value, so a helper that returns a string has to use
    // EXPECT and handle the missing reply itself.
    EXPECT_TRUE(res && res->status == 200);
    if (!res) return {};
    const auto at = res->body.find("\"url\":\"");
    return res->body.substr(at + 7, res->body.find('"', at + 7) - at - 7);
  }
  // A request that got no reply returns an empty string after recording the failure, so checks
  // that expect text fail as well, while checks for absence still pass.
  std::string page(const std::string& path) {
    auto res = client->Get(path.c_str(), bearer());
    EXPECT_TRUE(res && res->status == 200) << path;
    return res ? res->body : std::string();
  }
  // `query` is appended as it stands, so it brings its own question mark and percent-encoding. A
  // failed ASSERT in here ends only this helper; the calling test goes on.
  void release(const manifest::ManifestInfo& m, const std::string& query, const std::string& backup = "") {
    auto json = manifest::manifest_to_pretty_json(m);
    ASSERT_TRUE(json);
    auto res =
        client->Post(("/releases" + query).c_str(), bearer(), release_body(*json, backup), multipart_type().c_str());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }

  // Members are destroyed in reverse order: the client first, then the server process, and last
  // the sandbox that holds the server's data folder. Keep the declarations in this order.
  Sandbox box;
  std::unique_ptr<DevServerProcess> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(DevServerWeb, PagesAnswerWithTheSignInFormUntilTheTokenIsGiven) {
  // Something must be stored first, or the check below that no page leaks the release's id would
  // prove nothing.
  release(hostile_manifest(), "?tags=ci");
  // The front page, a well-formed key that was not released to, and a malformed one: all get the
  // same 401, so a visitor cannot tell from the status which pages exist.
  for (const char* path :
       {"/", "/tagsets/0000000000000000000000000000000000000000000000000000000000000000", "/tagsets/x/1"}) {
    SCOPED_TRACE(path);
    auto res = client->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_NE(res->body.find("<form class=\"sign-in\" method=\"post\" action=\"/sign-in\">"), std::string::npos);
    EXPECT_EQ(res->body.find("01HOSTILE"), std::string::npos);
  }
  auto style = client->Get("/style.css");
  ASSERT_TRUE(style);
  EXPECT_EQ(style->status, 200);
  EXPECT_EQ(style->get_header_value("Content-Type"), "text/css; charset=utf-8");

  // A wrong token, or a form sent from another site, sets no cookie.
  auto wrong = sign_in("nope");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_NE(wrong->body.find("That is not this server&#39;s token."), std::string::npos);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));
  // The token is right this time, so the foreign Origin alone must cause the refusal.
  auto foreign = sign_in(k_token, {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_FALSE(foreign->has_header("Set-Cookie"));

  auto good = sign_in(k_token, {{"Origin", server->url()}});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 303);
  EXPECT_EQ(good->get_header_value("Location"), "/");
  std::string cookie = good->get_header_value("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("cvk_session=")) << cookie;
  for (const char* attribute : {"; Path=/", "; HttpOnly", "; SameSite=Strict"})
    EXPECT_NE(cookie.find(attribute), std::string::npos) << cookie;
  // Browsers may hold back a Secure cookie on plain HTTP, and the sign-in would then not last.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain HTTP: " << cookie;
  EXPECT_EQ(cookie.find(k_token), std::string::npos);
  // Checked after the sign-ins, two of which sent the real token in their form.
  EXPECT_EQ(server->log().find(k_token), std::string::npos);

  // Only the name=value pair before the first semicolon goes back to the server; the attributes
  // are meant for the browser.
  std::string session = cookie.substr(0, cookie.find(';'));
  auto page = client->Get("/", {{"Cookie", session}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("id=\"tag-sets\""), std::string::npos);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);

  // Signed out, the cookie opens nothing more.
  auto out = client->Post("/sign-out", {{"Cookie", session}}, "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 303);
  // The old cookie is sent again by hand, so the 401 shows that the server itself ended the
  // session and did not just ask the browser to forget it.
  auto after = client->Get("/", {{"Cookie", session}});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);
  auto forged = client->Get("/", {{"Cookie", "cvk_session=" + std::string(64, '0')}});
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 401);
}

TEST_F(DevServerWeb, EveryValueStaysText) {
  // The tag decodes to "<b>tag", which makes the tag another hostile value beside those of the
  // manifest.
  release(hostile_manifest(), "?tags=%3Cb%3Etag");
  auto front = client->Get("/", bearer());
  ASSERT_TRUE(front);
  ASSERT_EQ(front->status, 200);
  auto href = front->body.find("href=\"/tagsets/");
  ASSERT_NE(href, std::string::npos) << front->body;
  // Follows the link the front page really offers instead of computing the key. The text href=" is
  // 6 characters long, so the path begins at href + 6 and ends at the next quote.
  std::string tag_set = front->body.substr(href + 6, front->body.find('"', href + 6) - href - 6);
  auto page = client->Get((tag_set + "/1").c_str(), bearer());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << tag_set;
  for (const auto* body : {&front->body, &page->body}) {
    // The only elements are the page's own: no script, no injected image or bold text.
    EXPECT_EQ(body->find("<script"), std::string::npos);
    EXPECT_EQ(body->find("<img"), std::string::npos);
    EXPECT_EQ(body->find("<b>"), std::string::npos);
    // The absence checks would also pass on a page that dropped the value; this one shows that it
    // is displayed, in escaped form.
    EXPECT_NE(body->find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  }
  for (const char* shown : {"01HOSTILE&quot;&gt;&lt;b&gt;id", "it&#39;s &amp; &quot;quoted&quot;",
                            "echo &#39;&lt;img src=x onerror=alert(2)&gt;&#39;", "a&lt;b&gt;.bin",
                            "/opt/&lt;app&gt;/a.bin", "&lt;b&gt;tag"})
    EXPECT_NE(page->body.find(shown), std::string::npos) << shown;
  // A download location that is not a web address is shown, never linked.
  EXPECT_EQ(page->body.find("href=\"javascript:"), std::string::npos);
  EXPECT_NE(page->body.find("<code>javascript:alert(3)</code>"), std::string::npos);
}

TEST_F(DevServerWeb, SignatureIsCheckedAgainstTheServersOwnKey) {
  // The signature line of the release page of the one release of tag set {tag}.
  auto status_of = [&](const std::string& tag) -> std::string {
    auto page = client->Get(("/tagsets/" + tag_set_key(tag) + "/1").c_str(), bearer());
    // Failures come back as text that matches none of the expected lines, so the caller's EXPECT
    // reports them.
    if (!page || page->status != 200) return "no page";
    auto at = page->body.find("id=\"signature-status\"");
    return at == std::string::npos ? "no signature line" : page->body.substr(at, page->body.find("</dd>", at) - at);
  };
  // One manifest is altered from case to case, and each case is released under a tag of its own,
  // so its release is number 1, the one status_of reads.
  manifest::ManifestInfo m;
  m.id = "01UNSIGNED";
  m.ts = "1700000000.1";
  m.signature = std::string(128, '0');
  release(m, "?tags=none");
  // This case must come before the key requests below, after which the server has a key and
  // answers differently.
  EXPECT_NE(status_of("none").find("not checked here: this server has no signing key"), std::string::npos);

  ASSERT_TRUE(client->Post("/tokens/ota_signing_pubkey", bearer(), "", ""));
  m.id = "01SIGNED";
  // Download locations are left out of the signed text.
  m.files.push_back({"a.bin", "/opt/a.bin", "http://127.0.0.1:1/files/x/a.bin", std::string(64, 'b'), {}, {}, {}});
  // Taken after the id and the file are set, as both must match what is released. The placeholder
  // signature is still in `m` here; replacing it afterwards does not upset the check, so it is no
  // part of the signed text.
  auto text = signing::canonical_manifest_text(m);
  ASSERT_TRUE(text);
  auto signed_reply = client->Post("/tokens/ota_sign", bearer(), *text, "application/octet-stream");
  ASSERT_TRUE(signed_reply);
  auto sig_at = signed_reply->body.find("\"signature\":\"");
  ASSERT_NE(sig_at, std::string::npos) << signed_reply->body;
  // The searched key is 13 characters long, and the signature after it has a fixed length of 128,
  // like the placeholder above.
  m.signature = signed_reply->body.substr(sig_at + 13, 128);
  release(m, "?tags=good");
  EXPECT_NE(status_of("good").find("class=\"ok\">verifies with this server&#39;s signing key (remote signing)"),
            std::string::npos)
      << status_of("good");

  // Only the id changes; the signature made for 01SIGNED stays, so it no longer fits the text.
  m.id = "01CHANGED";
  release(m, "?tags=changed");
  EXPECT_NE(status_of("changed").find("class=\"bad\">does not verify"), std::string::npos);
  // A signature of another kind must be reported as not checked, which is different from failing
  // the check.
  m.signature = "untrusted comment: a minisign signature";
  m.id = "01MINISIGN";
  release(m, "?tags=minisign");
  EXPECT_NE(status_of("minisign").find("not checked here: not signed by this server"), std::string::npos);
}

// Each release page tells its change against the release before it in its tag set: the four counts, a mark on
// every asset, and the changes alone (the removed assets among them) on request.
TEST_F(DevServerWeb, ReleasePageShowsTheChangeAgainstTheReleaseBefore) {
  // The hash is the first character of the content repeated, not a real digest, so contents count
  // as different only if their first characters differ, as "r" and "R2" do.
  auto entry = [&](const std::string& name, const std::string& content) {
    return manifest::FileEntry{name, "/opt/" + name, upload(name, content), std::string(64, content[0]), {}, {}, {}};
  };
  manifest::ManifestInfo first;
  first.id = "01FIRST";
  first.ts = "1700000000.1";
  first.name = "first";
  first.files = {entry("same", "s"), entry("rewritten", "r"), entry("gone", "g12")};
  release(first, "?tags=web");
  manifest::ManifestInfo second = first;
  second.id = "01SECOND";
  second.name = "second";
  // Against the first release, "same" is carried over untouched, "rewritten" has a new hash,
  // "added" is new and "gone" is missing, so each of the four counts is 1. The 3 bytes removed are
  // the content "g12".
  second.files = {first.files.entry(0), entry("rewritten", "R2"), entry("added", "a1234")};
  release(second, "?tags=web");
  const std::string base = "/tagsets/" + tag_set_key("web");

  const std::string shown = page(base + "/2");
  for (const char* count : {"id=\"change-new\">1<", "id=\"change-changed\">1<", "id=\"change-unchanged\">1<",
                            "id=\"change-removed\">1<", "removed, 3 bytes"})
    EXPECT_NE(shown.find(count), std::string::npos) << count;
  // Finds the asset's name, then searches backwards for the row that holds it. The row's opening
  // text up to the class value is 11 characters, so the search from row + 11 finds the closing
  // quote, which is left out of the result.
  auto row_of = [](const std::string& body, const std::string& name) -> std::string {
    const auto at = body.find("<span class=\"asset-name\">" + name + "</span>");
    if (at == std::string::npos) return "no row";
    const auto row = body.rfind("<tr class=\"asset ", at);
    return body.substr(row, body.find('"', row + 11) - row);
  };
  EXPECT_EQ(row_of(shown, "same"), "<tr class=\"asset change-unchanged");
  EXPECT_EQ(row_of(shown, "rewritten"), "<tr class=\"asset change-changed");
  EXPECT_EQ(row_of(shown, "added"), "<tr class=\"asset change-new");
  // The full view lists what the release contains, so a removed asset shows only in its count; the
  // view of changes gives it a row.
  EXPECT_EQ(row_of(shown, "gone"), "no row");

  const std::string changes = page(base + "/2?show=changes");
  EXPECT_EQ(row_of(changes, "same"), "no row");
  EXPECT_EQ(row_of(changes, "rewritten"), "<tr class=\"asset change-changed");
  EXPECT_EQ(row_of(changes, "added"), "<tr class=\"asset change-new");
  EXPECT_EQ(row_of(changes, "gone"), "<tr class=\"asset change-removed");

  const std::string oldest = page(base + "/1");
  EXPECT_NE(oldest.find("the first release of this tag set"), std::string::npos);
  // With no earlier release to compare with, all three files count as new.
  EXPECT_EQ(count_of(oldest, "<tr class=\"asset change-new"), 3u);
}

// A release of 5,000 files stays a page of a few hundred kilobytes: its assets are paged, its manifest is
// linked rather than shown; the history counts its payloads and sizes, and names an unnamed release once.
TEST_F(DevServerWeb, ALargeReleaseIsPagedAndItsPagesStaySmall) {
  manifest::ManifestInfo m;
  m.id = "01LARGE0000000000000000000";
  m.ts = "1700000000.1";
  m.name = m.id; // released without a name
  const std::string stored = upload("stored.bin", "twelve bytes");
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "file-" + std::to_string(i) + ".txt.corvanezstd";
    // Only file 0 points at an uploaded payload. The others name folders on this server that were
    // never filled, which gives the history its 4999 payloads not stored.
    const std::string location =
        i == 0 ? stored : server->url() + "/files/" + std::string(32, 'a' + i % 6) + "/" + name;
    m.files.push_back({name,
                       "./usr/share/doc/package-" + std::to_string(i / 10) + "/" + name,
                       location,
                       std::string(64, 'a' + i % 6),
                       {},
                       {},
                       {}});
  }
  release(m, "?tags=large");
  m.id = "01LARGER000000000000000000";
  m.name = m.id;
  // File 4321 had a hash of "b"s, since 4321 % 6 is 1, so "f"s are a real change. It is the only
  // one, leaving 4999 unchanged.
  test::change_file(m, 4321, [](auto& f) { f.hash = std::string(64, 'f'); });
  release(m, "?tags=large");
  const std::string base = "/tagsets/" + tag_set_key("large");

  const std::string first_page = page(base + "/2");
  EXPECT_LT(first_page.size(), 1024u * 1024u);
  // 200 rows to a page, so 5000 files make exactly 25 pages and the last one is full as well.
  EXPECT_EQ(count_of(first_page, "<tr class=\"asset "), 200u);
  EXPECT_NE(first_page.find("page <span class=\"page-number\">1</span> of 25"), std::string::npos);
  EXPECT_NE(first_page.find("id=\"change-changed\">1<"), std::string::npos);
  EXPECT_NE(first_page.find("id=\"change-unchanged\">4999<"), std::string::npos);
  EXPECT_EQ(first_page.find("id=\"raw-manifest\""), std::string::npos) << "the manifest is linked, not inlined";
  // Compares with `m` as last released, so the linked manifest must equal the pretty-printed JSON
  // character for character.
  EXPECT_EQ(page(base + "/2/manifest.json"), manifest::manifest_to_pretty_json(m).value());
  const std::string last_page = page(base + "/2?page=25");
  EXPECT_EQ(count_of(last_page, "<tr class=\"asset "), 200u);
  // Fits a list kept in manifest order; sorted as text, names such as file-999 would come after
  // this one and push it off the last page.
  EXPECT_NE(last_page.find("file-4999.txt"), std::string::npos);
  EXPECT_EQ(page(base + "/2?page=99"), last_page) << "a page past the end shows the last";
  const std::string changes = page(base + "/2?show=changes");
  EXPECT_EQ(count_of(changes, "<tr class=\"asset "), 1u);
  EXPECT_NE(changes.find("file-4321.txt"), std::string::npos);

  // The history: payloads and the size stored here; the unnamed releases show their id once, not as a name.
  const std::string history = page(base);
  EXPECT_EQ(count_of(history, "<td class=\"num release-payloads\">5000</td>"), 2u);
  // The size covers only what is stored: the single payload "twelve bytes", which is 12 bytes
  // long.
  EXPECT_NE(history.find("12 bytes <span class=\"muted\">(4999 of 5000 not stored here)"), std::string::npos);
  // `m` now holds the second release's id, which differs from the first's, so one match means that
  // the name equal to the id was not printed too.
  EXPECT_EQ(count_of(history, m.id), 1u);
  EXPECT_EQ(count_of(history, ">unnamed<"), 2u);
}

} // namespace
} // namespace cvk::test
