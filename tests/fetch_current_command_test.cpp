// `fetch-current` and the `ensure_manifest` step that `init` and `zephyr` share, in process.
#include "commands/fetch_current.hpp"
#include "manifest/manifest.hpp"

#include "support/backend_calls.hpp"
#include "support/error_chain.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cvk::backend {
namespace {

using test::captured;
using test::chain_text;
using test::FakeBackend;
using test::k_released;
using test::Reply;

// Runs fetch_current_manifest and ensure_manifest in process against a fake backend and compares
// the returned status, the printed text and the manifest file. The base class supplies the backend
// and the sandbox; tests register a reply for the latest manifest and wrap the call in captured
// where the output matters. For ensure_manifest they establish that a default manifest is written
// only when there is no token or the backend answers 404, while other fetch failures are reported
// and leave no file. Neither step overwrites a manifest, so tests remove it before the next
// attempt.
class FetchCurrentCommand : public test::BackendCalls {};

TEST_F(FetchCurrentCommand, FetchCurrentWritesPrettyManifest) {
  fb.on("GET", "/releases/latest_manifest", Reply{200, k_released});
  auto [status, out] = captured([&] { return fetch_current_manifest(); });
  ASSERT_TRUE(status) << chain_text(status.error());
  EXPECT_EQ(out, "Manifest fetched and written at " + manifest_path().string() + "\n");
  const std::string written = box.read(manifest_path());
  // The reply is parsed and printed again for comparison, so the file must hold the normalised
  // form and not the raw reply.
  auto expected = manifest::manifest_to_pretty_json(manifest::manifest_from_json(k_released).value());
  EXPECT_EQ(written, expected.value());
  // The expected text comes from the project's own parser and printer, so these searches check
  // literal content independently of them.
  EXPECT_NE(written.find("https://cdn.example/app"), std::string::npos);
  EXPECT_NE(written.find("\"c2ln\""), std::string::npos);
  EXPECT_EQ(written.find("extra"), std::string::npos);
}

TEST_F(FetchCurrentCommand, FetchCurrentRefusals) {
  // A good reply is ready, so both refusals must come from the command's own checks; the empty
  // request list at the end shows that they precede any network call.
  fb.on("GET", "/releases/latest_manifest", Reply{200, k_released});
  configure(std::nullopt, {});
  auto no_token = fetch_current_manifest();
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().message(), "no token defined");

  configure("tok", {});
  box.write("manifest.json", "local");
  auto existing = fetch_current_manifest();
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().message(),
            "File " + manifest_path().string() + " already exists -- refusing to overwrite it");
  EXPECT_EQ(box.read(manifest_path()), "local");
  EXPECT_TRUE(fb.requests().empty());
}

TEST_F(FetchCurrentCommand, FetchCurrentFailureWritesNothing) {
  // Valid JSON but no manifest: the reply has to be checked before the file is created.
  fb.on("GET", "/releases/latest_manifest", Reply{200, "{}"});
  auto status = fetch_current_manifest();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "cant fetch current manifest");
  EXPECT_FALSE(std::filesystem::exists(manifest_path()));
}

TEST_F(FetchCurrentCommand, EnsureManifestFetchesOrGenerates) {
  fb.on("GET", "/releases/latest_manifest", Reply{200, k_released});
  ASSERT_TRUE(captured([&] { return ensure_manifest(); }).first);
  // This name tells the fetched manifest from a generated one, which is called "default".
  EXPECT_EQ(manifest::manifest_from_json(box.read(manifest_path())).value().name, "night");

  // Now the file exists: fetching and generating both refuse, and the generation's refusal is reported.
  auto again = ensure_manifest();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "File " + manifest_path().string() + " already exists -- refusing to overwrite it");

  std::filesystem::remove(manifest_path());
  FakeBackend empty; // no release: everything is 404
  // Without the switch, the release registered at the first backend would be fetched again.
  set_base(empty.url());
  auto [generated_status, out] = captured([&] { return ensure_manifest(); });
  ASSERT_TRUE(generated_status);
  EXPECT_EQ(out, "Manifest generated at: " + manifest_path().string() + "\n");
  auto generated = manifest::manifest_from_json(box.read(manifest_path())).value();
  EXPECT_EQ(generated.name, "default");
  EXPECT_EQ(generated.version, 1u);
}

TEST_F(FetchCurrentCommand, EnsureManifestGeneratesOnlyWhenThereIsNothingToFetch) {
  struct Case {
    std::string name;
    std::optional<std::string> token;
    Reply reply;
    bool generated; // else the failure to fetch is the result
  };
  // The row without a token has a 500 ready: had a request been sent, the result would be a
  // failure, so generating shows that the token is looked at first.
  const Case cases[] = {
      {"no token", std::nullopt, Reply{500, ""}, true},
      {"no release yet", "tok", Reply{404, ""}, true},
      {"server error", "tok", Reply{500, ""}, false},
      {"refused token", "tok", Reply{403, ""}, false},
      {"dropped connection", "tok", Reply{.drop = true}, false},
      {"not a manifest", "tok", Reply{200, "{}"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A manifest generated by the previous row would make this one fail with the refusal to
    // overwrite. Removing a missing file is no error.
    std::filesystem::remove(manifest_path());
    FakeBackend server;
    set_base(server.url());
    server.on("GET", "/releases/latest_manifest", c.reply);
    configure(c.token, {});
    auto [status, out] = captured([&] { return ensure_manifest(); });
    if (c.generated) {
      ASSERT_TRUE(status) << chain_text(status.error());
      EXPECT_EQ(out, "Manifest generated at: " + manifest_path().string() + "\n");
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), "cant fetch current manifest");
      EXPECT_FALSE(std::filesystem::exists(manifest_path()));
      EXPECT_EQ(out, "");
    }
  }
}

} // namespace
} // namespace cvk::backend
