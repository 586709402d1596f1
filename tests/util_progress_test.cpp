#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace cvk::test {
namespace {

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
  auto tty = run_program(box, {"/usr/bin/script", "-qfec", command, "/dev/null"});
  ASSERT_EQ(tty.exit_code, 0) << tty.out;
  EXPECT_NE(tty.out.find("\rCompressing image.bin"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("Processed file image.bin"), std::string::npos);
}

} // namespace
} // namespace cvk::test
