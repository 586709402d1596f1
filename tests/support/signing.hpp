#pragma once

// Helpers shared by the signing tests.

#include "manifest/manifest.hpp"
#include "signing/signer.hpp"
#include "util/error.hpp"

#include "support/error_chain.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cvk::test {

// The full path of a program on PATH, or empty.
inline std::filesystem::path find_tool(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

// The signing settings the code under test is called with.
inline signing::SigningSettings& options_in_use() {
  static signing::SigningSettings s_settings;
  return s_settings;
}
// Set the signing settings for the following calls.
inline void use_options(signing::SigningSettings options) { options_in_use() = std::move(options); }

// A manifest with every kind of field filled in.
inline manifest::ManifestInfo sample_manifest() {
  manifest::ManifestInfo m;
  m.comment = "nightly \"build\"";
  m.id = "01HZY3J4Q8V6M5N2K7T9W1X0AB";
  m.ts = "1700000000.123456789";
  m.version = 7;
  m.name = "firmware";
  m.signature = "old-signature";
  m.pre_install = "echo pre";
  m.post_install = "echo post";
  m.post_reboot = "echo reboot";
  m.rootfs = manifest::RootfsEntry{"rootfs.img", "https://cdn.example/rootfs", std::string(64, 'a'), "rp", "rq"};
  m.files.push_back(manifest::FileEntry{"app.bin", "/opt/app/app.bin", "https://cdn.example/app", std::string(64, 'b'),
                                        std::nullopt, "systemctl restart app", "binary"});
  m.files.push_back(manifest::FileEntry{"conf.txt", "/etc/app/conf.txt", "https://cdn.example/conf",
                                        std::string(64, 'c'), "true", std::nullopt, std::nullopt});
  m.status = manifest::UpdateStatus::Pass;
  m.path = "/var/lib/manifest.json";
  return m;
}

// A path in double quotes, as messages name it.
inline std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

// The permission bits of `path` itself (a link is not followed).
inline unsigned permissions_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Write a small shell script and make it executable.
inline std::filesystem::path write_script(const Sandbox& sandbox, const std::string& name, const std::string& body) {
  auto path = sandbox.write(name, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

} // namespace cvk::test
