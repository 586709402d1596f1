// Outside text through the binary: a released manifest, a backend and file names that hold escape sequences are
// shown escaped on both streams, so that what the terminal shows is what cvk found.
#include "manifest/manifest.hpp"
#include "signing/minisign.hpp"
#include "util/text.hpp"

#include "support/fake_backend.hpp"
#include "support/json_document.hpp"
#include "support/prepared_release.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;

// A name that, printed raw, moves up a line, erases it and prints forged "ok" lines, then hides what follows.
const std::string k_forged_lines = "\x1B[1A\x1B[2K\rsignature: ok (minisign Ed25519 key 0)\napp.bin: ok (x, 1 bytes)\n"
                                   "verified: the signature and 1 payload hold\x1B[8m";
// A file name that retitles the window, clears the screen and shows the rest backwards ("txt.exe" as "exe.txt").
const std::string k_retitling_name = "evil \x1B]0;PWNED\x07 \x1B[2J\xE2\x80\xAE"
                                     "txt.exe";

// Nothing in `text` that a terminal obeys: every byte printable, a line feed, or part of a printable character
// that is no bidirectional override (U+202E) or isolate (U+2066 to U+2069).
void expect_nothing_obeyed(const std::string& text, const std::string& what) {
  EXPECT_TRUE(is_valid_utf8(text)) << what;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    const bool c1 = c == 0xC2 && next(1) <= 0x9F;
    const bool bidi = c == 0xE2 && ((next(1) == 0x80 && next(2) >= 0xAA && next(2) <= 0xAE) ||
                                    (next(1) == 0x81 && next(2) >= 0xA6 && next(2) <= 0xA9));
    EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7F || c1 || bidi)
        << what << ": byte " << i << " of " << debug_quoted(text);
  }
}

class OutsideText : public PreparedRelease {};

// A backend that releases a manifest whose entry name forges the report, and whose signature names the algorithm
// "\xFF\xFE": the real lines stay visible, the forged ones are shown as the name they are, and the JSON report
// keeps the bytes (its own escaping) in valid UTF-8.
TEST_F(OutsideText, AForgedReleasedManifestCannotRewriteTheReport) {
  manifest::ManifestInfo m;
  m.id = "01J0000000000000000000000A";
  m.version = 2;
  m.name = "n\x1B[2J";
  m.files.push_back({k_forged_lines, "/opt/x", fb.url() + "/cdn/x.bin", std::string(64, 'a'), {}, {}, {}});
  using signing::minisign::base64_encode;
  m.signature = base64_encode("untrusted comment: x\n" + base64_encode("\xFF\xFE" + std::string(72, 's')) +
                              "\ntrusted comment: t\n" + base64_encode(std::string(64, 'g')) + "\n");
  fb.on("GET", "/releases/latest_manifest", Reply{200, manifest::manifest_to_compact_json(m).value()});

  RunResult r = cvk({"--token", "tok", "--password", k_password, "verify", "--released"});
  EXPECT_EQ(r.exit_code, 1);
  expect_nothing_obeyed(r.out, "standard output");
  expect_nothing_obeyed(r.err, "standard error");
  const std::string forged_shown = escape_controls(k_forged_lines);
  const std::string checked_with =
      " (checked with the local minisign key \"" + (box.home() / ".minisign/minisign.key").string() + "\")";
  EXPECT_EQ(r.out, "signature: the signature uses the algorithm \"\xEF\xBF\xBD\xEF\xBF\xBD\", not the pre-hashed "
                   "\"ED\"" +
                       checked_with + "\n" + forged_shown + ": cannot be downloaded: " + fb.url() +
                       "/cdn/x.bin: status code 404\nnot verified: 2 of 2 checks failed; devices would "
                       "refuse this release (the signature was checked with a key devices may not hold; --config "
                       "checks it with the key devices hold)\n")
      << r.out;
  EXPECT_NE(r.err.find("Error: the release does not verify"), std::string::npos) << r.err;

  RunResult json = cvk({"--token", "tok", "--password", k_password, "verify", "--released", "--json"});
  EXPECT_EQ(json.exit_code, 1);
  expect_nothing_obeyed(json.err, "standard error with --json");
  const JsonValue doc = document_of(json.out);
  EXPECT_EQ(doc["name"].str(), m.name);
  EXPECT_EQ(doc["assets"][0]["name"].str(), k_forged_lines);
  EXPECT_EQ(doc["signature"]["result"].str(),
            "the signature uses the algorithm \"\xEF\xBF\xBD\xEF\xBF\xBD\", not the pre-hashed \"ED\"" + checked_with);
  EXPECT_FALSE(doc["ok"].boolean());
}

// File names of a tree on their way through prepare, a dry run and a release; a key body from the backend; a path
// in the error report.
TEST_F(OutsideText, FileNamesAndBackendTextShowEscaped) {
  box.write("tree/" + k_retitling_name, "payload");
  const std::string shown = escape_controls(k_retitling_name);
  EXPECT_EQ(shown, "evil \\u{1b}]0;PWNED\\u{7} \\u{1b}[2J\\u{202e}txt.exe");
  write_manifest(m_manifest);
  RunResult prepared = cvk({"--password", k_password, "prepare", "-t", "tree"});
  ASSERT_EQ(prepared.exit_code, 0) << prepared.out << prepared.err;
  expect_nothing_obeyed(prepared.out, "prepare");
  EXPECT_NE(prepared.out.find("\nProcessed file tree/" + shown + "\n"), std::string::npos) << prepared.out;

  fb.on("GET", "/releases/latest_manifest", Reply{404, "none"});
  fb.on("POST", "/ota_files", Reply{200, R"({"url":"https://cdn.example/p"})"});
  fb.on("POST", "/releases", Reply{200, "stored"});
  RunResult dry = cvk({"--password", k_password, "--token", "tok", "release", "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  expect_nothing_obeyed(dry.out, "release --dry-run");
  EXPECT_NE(dry.out.find("\nWould upload asset " + shown + ": tree/" + shown + ".corvanezstd ("), std::string::npos)
      << dry.out;
  RunResult released = cvk({"--password", k_password, "--token", "tok", "release"});
  ASSERT_EQ(released.exit_code, 0) << released.out << released.err;
  expect_nothing_obeyed(released.out, "release");
  EXPECT_NE(released.out.find("\nUploaded asset " + shown + "\n"), std::string::npos) << released.out;

  fb.on("GET", "/tokens/ota_signing_pubkey", Reply{200, "KEY\x1B[2J\x1B]0;PWNED\x07\xE2\x81\xA7"});
  RunResult key = cvk({"--signing-method", "remote", "--token", "tok", "keygen"});
  ASSERT_EQ(key.exit_code, 0) << key.err;
  EXPECT_EQ(key.out, "Public key fetched successfully\necdsa:KEY\\u{1b}[2J\\u{1b}]0;PWNED\\u{7}\\u{2067}\n");
  // The document keeps the text as it came, in its own escaping.
  const JsonValue key_doc = document_of(cvk({"--signing-method", "remote", "--token", "tok", "keygen", "--json"}).out);
  EXPECT_EQ(key_doc["public_key"].str(), "ecdsa:KEY\x1B[2J\x1B]0;PWNED\x07\xE2\x81\xA7");

  // The refusal of an existing file names it as it stands in the path: the error report escapes it all the same.
  const std::string identity = "id\x1B[2J.json";
  box.write(identity, "{}");
  RunResult refused = cvk({"--token", "tok", "identity", "-p", identity});
  EXPECT_EQ(refused.exit_code, 1);
  expect_nothing_obeyed(refused.err, "the error report");
  EXPECT_NE(refused.err.find("File id\\u{1b}[2J.json already exists"), std::string::npos) << refused.err;
}

} // namespace
} // namespace cvk::test
