/*
 * Runs the real binary to see when progress lines are drawn. Output captured through pipes must
 * stay free of them, while the same kind of command run by `script` gets a pseudo-terminal and
 * must show them. One test covers the compression of a local file, the other a release uploaded to
 * a fake backend with standard output sent to a file.
 */
#include "assets/compress.hpp"
#include "manifest/manifest.hpp"

#include "support/fake_backend.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace cvk::test {
namespace {

// Single quotes keep everything literal except a quote itself, which closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Progress goes to a terminal only: under a pseudo-terminal the compression shows its line, in a pipe
// nothing extra appears on either stream.
TEST(Progress, OnlyOnATerminal) {
  Sandbox box;
  box.write("manifest.json", R"({"id":"","ts":"1.0","version":1,"name":"default","signature":"","files":[]})");
  {
    std::ofstream image(box.work() / "image.bin", std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 8; ++i)
      image << block;
  }
  const std::vector<std::string> args{"--signing-method", "external", "--external-sign", "/bin/echo",
                                      "prepare",          "-t",       "image.bin"};

  auto piped = run_cvk(box, args);
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out.find("Compressing"), std::string::npos);
  EXPECT_TRUE(piped.out.starts_with("Read manifest at ./manifest.json\nProcessed file image.bin\n")) << piped.out;

  std::string command = shell_quote(cvk_binary().string());
  for (const auto& a : args)
    command += " " + shell_quote(a);
  // `script` takes the command as one string for a shell, hence the quoting above. Its -e option
  // passes on the command's exit status, without which the check below would say nothing about
  // cvk.
  auto tty = run_program(box, {"/usr/bin/script", "-qfec", command, "/dev/null"});
  ASSERT_EQ(tty.exit_code, 0) << tty.out;
  // The carriage return shows that the line is redrawn in place.
  EXPECT_NE(tty.out.find("\rCompressing image.bin"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("%"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("Processed file image.bin"), std::string::npos);
}

// A release draws one line for all its uploads (payloads done of all, bytes, percent, rate) on the terminal of
// standard error, and its standard output stays as it is.
TEST(Progress, ReleaseDrawsOneLineForAllItsUploadsOnStandardErrorOnly) {
  Sandbox box;
  FakeBackend fb;
  fb.on("GET", "/releases/latest_manifest", Reply{404, ""});
  fb.on("POST", "/tokens/ota_sign", Reply{200, R"({"signature":"s"})"});
  fb.on("POST", "/ota_files",
        Reply{.status = 200, .body = R"({"url":"https://cdn.example/p"})", .delay = std::chrono::milliseconds(150)});
  fb.on("POST", "/releases", Reply{200, "stored"});
  manifest::ManifestInfo m;
  m.name = "default";
  for (int i = 0; i < 3; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    const auto payload = box.write(name, std::string(1000, static_cast<char>('a' + i)));
    // The hash is taken from the file just written, so the manifest describes the payload as it
    // lies on disk.
    m.files.push_back({name, "/opt/" + name, name, assets::sha256_file_hex(payload).value(), {}, {}, {}});
  }
  box.write("manifest.json", manifest::manifest_to_pretty_json(m).value());
  RunOptions options;
  options.env = {{"CORVANE_BACKEND", fb.url()}, {"TMPDIR", box.work().string()}};
  // The redirection sits inside the quoted command, so it applies to cvk alone: its standard
  // output goes to the file and standard error stays on the pseudo-terminal. With one transfer at
  // a time and 150 ms per answer, the three uploads last at least 450 ms.
  const std::string command =
      shell_quote(cvk_binary().string()) + " --token tok --signing-method remote release --transfers 1 >out.txt";
  auto tty = run_program(box, {"/usr/bin/script", "-qfec", command, "/dev/null"}, options);
  ASSERT_EQ(tty.exit_code, 0) << tty.out;
  EXPECT_NE(tty.out.find("\rUploading  "), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("/3  "), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("%"), std::string::npos) << tty.out;
  // An exact comparison, so any piece of the progress line in standard output fails it. The single
  // transfer also fixes the order of the asset lines.
  EXPECT_EQ(box.read("out.txt"),
            "Read manifest at ./manifest.json\nUploaded asset f0.bin\nUploaded asset f1.bin\n"
            "Uploaded asset f2.bin\nManifest uploaded successfully\nCompressed artifacts removed locally\n");
}

} // namespace
} // namespace cvk::test
