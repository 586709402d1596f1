#include "assets/compress.hpp"
#include "manifest/manifest.hpp"

#include "support/fake_backend.hpp"
#include "support/loopback.hpp"
#include "support/sandbox.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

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
  RunOptions terminal;
  terminal.env = {{"TERM", "xterm-256color"}, {"SHELL", "/bin/sh"}};
  auto tty = run_program(box, {"/usr/bin/script", "-qfec", command, "/dev/null"}, terminal);
  ASSERT_EQ(tty.exit_code, 0) << tty.out;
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
    m.files.push_back({name, "/opt/" + name, name, assets::sha256_file_hex(payload).value(), {}, {}, {}});
  }
  box.write("manifest.json", manifest::manifest_to_pretty_json(m).value());
  RunOptions options;
  options.env = {
      {"CORVANE_BACKEND", fb.url()}, {"TMPDIR", box.work().string()}, {"TERM", "xterm-256color"}, {"SHELL", "/bin/sh"}};
  const std::string command =
      shell_quote(cvk_binary().string()) + " --token tok --signing-method remote release --transfers 1 >out.txt";
  auto tty = run_program(box, {"/usr/bin/script", "-qfec", command, "/dev/null"}, options);
  ASSERT_EQ(tty.exit_code, 0) << tty.out;
  EXPECT_NE(tty.out.find("\rUploading  "), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("/3  "), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("%"), std::string::npos) << tty.out;
  EXPECT_EQ(box.read("out.txt"),
            "Read manifest at ./manifest.json\nUploaded asset f0.bin\nUploaded asset f1.bin\n"
            "Uploaded asset f2.bin\nManifest uploaded successfully\nCompressed artifacts removed locally\n");
}

// `script` hands the command to $SHELL (or /bin/sh); `exec` leaves no shell between it and cvk, so no
// shell reports "Terminated" or "Hangup" on the terminal after cvk ends by a signal.
std::string script_command(const std::vector<std::string>& args, const std::string& redirect = "") {
  std::string command = "exec " + shell_quote(cvk_binary().string());
  for (const auto& a : args)
    command += " " + shell_quote(a);
  return command + redirect;
}

// A line is drawn only where it can be erased again: a terminal whose TERM is set and not "dumb". A log of
// standard error, a dumb terminal and one without TERM get the result lines alone.
TEST(Progress, DrawnOnlyOnATerminalThatCanEraseIt) {
  Sandbox box;
  FakeBackend fb;
  const auto image = box.write("image.bin", std::string(8 << 20, 'v'));
  manifest::ManifestInfo m;
  m.name = "default";
  m.rootfs = manifest::RootfsEntry{"image.bin", "image.bin", assets::sha256_file_hex(image).value(), {}, {}};
  box.write("manifest.json", manifest::manifest_to_pretty_json(m).value());
  const std::vector<std::string> args{"--public-key", "RWQnot-a-key", "verify"};
  struct Case {
    std::optional<std::string> term;
    std::string redirect;
    bool drawn;
  };
  const Case cases[] = {
      {"xterm-256color", "", true},
      {"xterm-256color", " 2>err.log", false},
      {"dumb", "", false},
      {std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term.value_or("(unset)") + c.redirect);
    RunOptions options;
    options.env = {{"CORVANE_BACKEND", fb.url()}, {"TERM", c.term}, {"SHELL", "/bin/sh"}};
    auto tty = run_program(box, {"/usr/bin/script", "-qfec", script_command(args, c.redirect), "/dev/null"}, options);
    EXPECT_EQ(tty.exit_code, 1) << tty.out; // the signature cannot be checked with that key
    EXPECT_NE(tty.out.find("image.bin: ok (image.bin, 8388608 bytes)"), std::string::npos) << tty.out;
    EXPECT_EQ(tty.out.find("1/1"), std::string::npos) << "one item is not counted: " << tty.out;
    if (c.drawn) {
      EXPECT_NE(tty.out.find("\rChecking  "), std::string::npos) << tty.out;
      EXPECT_NE(tty.out.find(" / 8.0 MiB  "), std::string::npos) << tty.out;
    } else {
      EXPECT_EQ(tty.out.find('\x1b'), std::string::npos) << tty.out;
      EXPECT_EQ(tty.out.find("Checking"), std::string::npos) << tty.out;
    }
    if (!c.redirect.empty()) {
      const std::string log = box.read("err.log");
      EXPECT_EQ(log.find("Checking"), std::string::npos) << log;
      EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    }
  }
}

// An HTTP server on loopback that answers one GET with the head of a large body and then stalls, so that a
// download stays under way for as long as a test needs.
class StallingServer {
public:
  explicit StallingServer(std::size_t sent_bytes) : m_sent_bytes(sent_bytes) {
    const LoopbackListener listener = listen_on_loopback(4);
    m_listener = listener.fd;
    m_port = listener.port;
    m_thread = std::thread([this] { serve(); });
  }
  ~StallingServer() {
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
  }
  int port() const { return m_port; }

private:
  void serve() {
    pollfd p{m_listener, POLLIN, 0};
    while (!m_stop && ::poll(&p, 1, 50) <= 0) {
    }
    if (m_stop) return;
    const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_sent_bytes * 4) + "\r\n\r\n";
    reply += std::string(m_sent_bytes, 'z');
    for (std::size_t at = 0; at < reply.size();) {
      const ssize_t n = ::send(connection, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    // The rest never comes: the client waits until it is ended.
    pollfd c{connection, POLLIN, 0};
    while (!m_stop) {
      if (::poll(&c, 1, 50) > 0 && ::recv(connection, buffer, sizeof buffer, 0) <= 0) break;
    }
    ::close(connection);
  }

  std::size_t m_sent_bytes;
  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// `verify --released` draws a line for a large download whose size it does not know; an interrupt, a
// termination or a hang-up erases it before the process ends as that signal ends it.
TEST(Progress, SignalsEraseTheLineOfADownloadThenEndTheRun) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    Sandbox box;
    StallingServer payload(6 << 20);
    FakeBackend fb;
    manifest::ManifestInfo m;
    m.name = "default";
    m.rootfs = manifest::RootfsEntry{
        "image.bin", "http://127.0.0.1:" + std::to_string(payload.port()) + "/image.bin", std::string(64, 'a'), {}, {}};
    fb.on("GET", "/releases/latest_manifest", Reply{200, manifest::manifest_to_compact_json(m).value()});
    const std::string marker = "--tags=" + box.root().filename().string();
    const std::string typescript = (box.root() / "typescript").string();
    RunOptions options;
    options.env = {{"CORVANE_BACKEND", fb.url()}, {"TERM", "xterm-256color"}, {"SHELL", "/bin/sh"}};
    // The typescript is flushed as the line is drawn: once it shows the line, the signal is sent.
    std::thread interrupter([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(typescript, std::ios::binary);
        const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const pid_t pid = cvk_running_with(marker);
        if (seen.find("\rDownloading  ") != std::string::npos && pid != 0) {
          ::kill(pid, signal_number);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto run = run_program(
        box,
        {"/usr/bin/script", "-qfec",
         script_command({"--token", "t", "--public-key", "RWQnot-a-key", marker, "verify", "--released"}), typescript},
        options);
    interrupter.join();
    EXPECT_EQ(run.exit_code, 128 + signal_number) << run.out;
    EXPECT_NE(run.out.find("\rDownloading  "), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with("\r\x1b[K")) << run.out;
  }
}

} // namespace
} // namespace cvk::test
