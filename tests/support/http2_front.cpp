#include "support/http2_front.hpp"
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace cvk::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_nginx = "/usr/sbin/nginx";

void write_private(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The configuration: "{dir}", "{port}", "{upstream}" and "{user}" stand for their values.
constexpr std::string_view k_configuration = R"(daemon off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log notice;
{user}
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {dir}/cert.pem;
    ssl_certificate_key {dir}/key.pem;
    client_max_body_size 0;
    location / {
      proxy_pass http://127.0.0.1:{upstream};
      proxy_http_version 1.1;
      proxy_request_buffering off;
      proxy_buffering off;
      proxy_redirect off;
      proxy_set_header Host $http_host;
      proxy_set_header Connection "";
      proxy_set_header X-Front-Protocol $server_protocol;
      proxy_set_header X-Front-Connection $connection;
    }
  }
}
)";

std::string configuration(const fs::path& dir, int port, int upstream_port) {
  std::string conf(k_configuration);
  const std::pair<std::string, std::string> values[] = {
      {"{dir}", dir.string()},
      {"{port}", std::to_string(port)},
      {"{upstream}", std::to_string(upstream_port)},
      // As root, the worker would otherwise run as nobody, who may not enter the private directory.
      {"{user}", ::geteuid() == 0 ? "user root root;" : ""},
  };
  for (const auto& [name, value] : values) {
    for (std::size_t at; (at = conf.find(name)) != std::string::npos;)
      conf.replace(at, name.size(), value);
  }
  return conf;
}

} // namespace

bool Http2Front::available() { return ::access(k_nginx, X_OK) == 0; }

Http2Front::Http2Front(int upstream_port, const TlsIdentity& identity) {
  std::string pattern = (fs::temp_directory_path() / "cvk-nginx-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_dir = pattern;
  write_private(m_dir / "cert.pem", identity.certificate_pem);
  write_private(m_dir / "key.pem", identity.key_pem);
  // A listening socket for nginx to take over.
  const LoopbackListener loopback = listen_on_loopback(128);
  const int listener = loopback.fd;
  m_port = loopback.port;
  write_private(m_dir / "nginx.conf", configuration(m_dir, m_port, upstream_port));

  // nginx takes over the sockets that the variable NGINX names (as it does across an upgrade of its binary)
  // where they match a listen directive, instead of binding the address again.
  std::vector<std::string> env_text{"NGINX=" + std::to_string(listener) + ";"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("NGINX=")) continue;
    env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{
      k_nginx, "-p", m_dir.string() + "/", "-c", (m_dir / "nginx.conf").string(), "-e", (m_dir / "error.log").string()};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string output = (m_dir / "nginx.out").string();

  m_pid = ::fork();
  if (m_pid == 0) {
    // A test process that is killed (a ctest timeout) takes nginx with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::fcntl(listener, F_SETFD, 0); // kept across exec
    const int null = ::open("/dev/null", O_RDONLY);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null < 0 || out < 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(k_nginx, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(listener); // nginx holds the socket from now on
  if (m_pid < 0) {
    fs::remove_all(m_dir);
    throw std::runtime_error("cannot start nginx: fork failed");
  }

  // The socket listens already: connections wait in its queue until the worker takes them. What is awaited is
  // that nginx read its configuration and started its worker, or gave up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (read_text(m_dir / "error.log").find("start worker process") != std::string::npos) return;
    int status = 0;
    const bool ended = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
    if (ended || std::chrono::steady_clock::now() > deadline) {
      if (ended) m_pid = -1;
      const std::string said = read_text(m_dir / "nginx.out") + read_text(m_dir / "error.log");
      stop();
      throw std::runtime_error("nginx did not start: " + said);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Http2Front::~Http2Front() { stop(); }

void Http2Front::stop() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  std::error_code ec;
  if (!m_dir.empty()) fs::remove_all(m_dir, ec);
  m_dir.clear();
}

std::string Http2Front::url() const { return "https://127.0.0.1:" + std::to_string(m_port); }

} // namespace cvk::test
