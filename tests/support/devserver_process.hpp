#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace cvk::test {

// A cvk-devserver child process on 127.0.0.1 with an ephemeral port, stopped (SIGTERM) on destruction.
class DevServerProcess {
public:
  // Start the built cvk-devserver with `data_dir`, `token` and `extra` arguments, and wait (up to 20 s)
  // for its "listening on" line. Throws when it does not come.
  DevServerProcess(const std::filesystem::path& data_dir, const std::string& token,
                   const std::vector<std::string>& extra = {});
  ~DevServerProcess();
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  const std::string& url() const { return m_url; } // "http://127.0.0.1:<port>" (https with TLS)
  int port() const { return m_port; }
  pid_t pid() const { return m_pid; }
  // What the server printed on standard output up to its "listening on" line.
  const std::string& banner() const { return m_banner; }
  // Stop the server with SIGTERM and return its exit status (128 + signal when it was killed).
  int stop();
  // What the server wrote on standard error so far (its request log).
  std::string log() const;

private:
  pid_t m_pid = -1;
  std::string m_url;
  std::string m_banner;
  int m_port = 0;
  std::filesystem::path m_log;
};

// Path of the built cvk-devserver binary.
std::filesystem::path devserver_binary();

} // namespace cvk::test
