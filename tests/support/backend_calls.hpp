#pragma once

// In-process calls to the backend and the commands that fetch a manifest, against a fake backend named in the
// session they are given.

#include "commands/fetch_current.hpp"
#include "util/error.hpp"

#include "support/fake_backend.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"
#include "support/stdout_lines.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cvk::test {

// A released manifest as the backend sends it, with a key the records do not hold.
inline const std::string k_released =
    R"({"comment":null,"id":"01HZX3K5W6Y7Z8A9B0C1D2E3F4","ts":"1700000000.5","version":4,)"
    R"("name":"night","signature":"c2ln","pre_install":null,"post_install":null,)"
    R"("post_reboot":null,"rootfs":null,"files":[{"name":"app","install_location":"/opt/app",)"
    R"("download_location":"https://cdn.example/app","hash":"ab","pre_install":null,)"
    R"("post_install":null,"file_type":null}],"status":null,"path":null,"extra":[1,2]})";

// The fake backend, a sandbox with the manifest path in it, and the manifest source the commands read.
class BackendCalls : public ::testing::Test {
protected:
  void SetUp() override {
    m_base = fb.url();
    configure("tok", {});
  }
  // A session at the current base URL with `token` and `tags`.
  void configure(std::optional<std::string> token, std::vector<std::string> tags) {
    backend::Session session;
    session.base_url = m_base;
    session.token = std::move(token);
    session.tags = std::move(tags);
    m_source = commands::ManifestSource{manifest_path(), std::move(session)};
  }
  // Send the session's requests to another backend from now on.
  void set_base(const std::string& base_url) {
    m_base = base_url;
    m_source.session.base_url = base_url;
  }
  Status fetch_current_manifest() {
    CVK_TRY(commands::fetch_current_manifest(m_source, stdout_lines()));
    return {};
  }
  Status ensure_manifest() { return commands::ensure_manifest(m_source, stdout_lines()); }
  commands::ManifestSource m_source;
  std::filesystem::path manifest_path() const { return box.work() / "manifest.json"; }

  FakeBackend fb;
  Sandbox box;
  std::string m_base;
};

// Run `operation` with standard output captured.
inline std::pair<Status, std::string> captured(const std::function<Status()>& operation) {
  ::testing::internal::CaptureStdout();
  Status status = operation();
  return {status, ::testing::internal::GetCapturedStdout()};
}

} // namespace cvk::test
