// cvk-devserver under a crowd of idle connections: a legitimate request is still answered, and a release
// from the very address that holds all the connections it allows one client goes through.
#include "support/devserver_process.hpp"
#include "support/loopback.hpp"
#include "support/sandbox.hpp"
#include "util/files.hpp"
#include "util/handle.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <unordered_map>
#include <vector>

namespace cvk::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* k_token = "idle-test-token";
constexpr std::size_t k_idle = 1000;
constexpr int k_tries = 50;
// A liveness bound, generous for a loaded machine: without the fix the request was not answered at all.
// The benchmark (bench/devserver_idle.sh) measures the real figure.
constexpr auto k_answer_bound = std::chrono::seconds(1);

// Raise this process's descriptor limit to its hard limit; false when that is below `needed`.
bool raise_descriptor_limit(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed;
}

// How a crowd's connections begin: with nothing sent (the system holds such a connection back from the
// server for a while), or with one byte and then nothing, so that the server takes it at once.
enum class Opening { silent, one_byte };

// `count` connections to the server that send nothing (more), held open from a thread of their own: each
// one the server closes is opened again at once, until the crowd is dropped.
class IdleCrowd {
public:
  IdleCrowd(int port, std::size_t count, Opening opening = Opening::silent)
      : m_port(port), m_opening(opening), m_poll(::epoll_create1(EPOLL_CLOEXEC)) {
    for (std::size_t i = 0; i < count; ++i)
      add();
    m_thread = std::thread([this] { hold(); });
  }
  ~IdleCrowd() {
    m_stop = true;
    m_thread.join();
  }
  IdleCrowd(const IdleCrowd&) = delete;
  IdleCrowd& operator=(const IdleCrowd&) = delete;

  std::size_t open() const { return m_open.load(); }

private:
  void add() {
    Fd fd = connect_to_loopback(m_port);
    if (!fd) return;
    // The first byte of a TLS record or of a request line alike.
    if (m_opening == Opening::one_byte && ::send(fd.get(), "\x16", 1, MSG_NOSIGNAL) != 1) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd.get();
    if (::epoll_ctl(m_poll.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) return;
    int raw = fd.get();
    m_fds.emplace(raw, std::move(fd));
    ++m_open;
  }
  void hold() {
    std::vector<epoll_event> events(256);
    while (!m_stop) {
      int n = ::epoll_wait(m_poll.get(), events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < n; ++i) {
        // The server says nothing to an idle client: any event is its hang-up.
        m_fds.erase(events[static_cast<std::size_t>(i)].data.fd);
        --m_open;
        add();
      }
    }
  }

  int m_port;
  Opening m_opening;
  Fd m_poll;
  std::unordered_map<int, Fd> m_fds;
  std::atomic<std::size_t> m_open{0};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// One GET of the latest manifest on a fresh connection (a fresh TLS session with `ca_file`): the status
// (0 when no answer came) and how long the answer took.
std::pair<long, Clock::duration> timed_get(const std::string& url, const fs::path& ca_file) {
  Handle<CURL, curl_easy_cleanup> curl(curl_easy_init());
  Handle<curl_slist, curl_slist_free_all> headers(
      curl_slist_append(nullptr, (std::string("Authorization: Bearer ") + k_token).c_str()));
  curl_easy_setopt(curl.get(), CURLOPT_URL, (url + "/releases/latest_manifest?tags=idle").c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  if (!ca_file.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t n, void*) { return n; });
  auto start = Clock::now();
  CURLcode code = curl_easy_perform(curl.get());
  auto took = Clock::now() - start;
  long status = 0;
  if (code == CURLE_OK) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return {status, took};
}

class DevServerIdleCrowd : public ::testing::TestWithParam<bool> {};

TEST_P(DevServerIdleCrowd, AThousandIdleConnectionsHoldUpNobody) {
  if (devserver_binary().empty()) GTEST_SKIP() << "cvk-devserver is not built";
  if (!raise_descriptor_limit(k_idle + 256)) GTEST_SKIP() << "the descriptor limit is below " << k_idle + 256;
  bool tls = GetParam();
  Sandbox box;
  std::vector<std::string> extra = {"--quiet"};
  if (tls) extra.insert(extra.end(), {"--tls-dev-ca", (box.root() / "data/tls").string()});
  DevServerProcess server(box.root() / "data", k_token, extra);
  fs::path ca_file = tls ? box.root() / "data/tls/ca_cert.pem" : fs::path();

  IdleCrowd crowd(server.port(), k_idle);
  EXPECT_EQ(crowd.open(), k_idle) << "the server refused some of the idle connections";
  int answered = 0;
  Clock::duration slowest{};
  for (int i = 0; i < k_tries; ++i) {
    auto [status, took] = timed_get(server.url(), ca_file);
    if (status == 404 && took <= k_answer_bound) ++answered; // answered: no release for the tag yet
    slowest = std::max(slowest, took);
  }
  EXPECT_EQ(answered, k_tries) << "slowest answer: "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  EXPECT_GE(crowd.open(), k_idle - 1);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// One client address holds every connection the server allows it (1,024), each one that the server closes
// opened again at once. The server used to refuse further connections from that address, so that a release
// from it failed at its first request; now it closes idle connections to make room, those on which it has
// not yet said anything first, so that the release (and its TLS handshakes) goes through.
TEST_P(DevServerIdleCrowd, AReleaseFromTheAddressThatFillsTheServerGoesThrough) {
  if (devserver_binary().empty()) GTEST_SKIP() << "cvk-devserver is not built";
  constexpr std::size_t k_per_client = 1024;
  if (!raise_descriptor_limit(k_per_client + 256))
    GTEST_SKIP() << "the descriptor limit is below " << k_per_client + 256;
  bool tls = GetParam();
  Sandbox box;
  std::vector<std::string> extra = {"--quiet"};
  if (tls) extra.insert(extra.end(), {"--tls-dev-ca", (box.root() / "data/tls").string()});
  DevServerProcess server(box.root() / "data", k_token, extra);
  RunOptions options;
  options.env = {{"CORVANE_BACKEND", server.url()}, {"CORVANE_TOKEN", k_token}};
  if (tls) options.env["CORVANE_CA_BUNDLE"] = (box.root() / "data/tls/ca_cert.pem").string();
  auto cvk = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--signing-method", "remote"});
    return run_cvk(box, args, options);
  };
  for (std::vector<std::string> step : {std::vector<std::string>{"keygen"}, {"init", "--persist", "/data"}}) {
    auto r = cvk(step);
    ASSERT_EQ(r.exit_code, 0) << step[0] << r.out << r.err;
  }
  for (int i = 0; i < 8; ++i)
    box.write("tree/opt/app/part" + std::to_string(i) + ".txt", std::string(1000 + i, 'p'));
  auto prepared = cvk({"prepare", "-t", "tree"});
  ASSERT_EQ(prepared.exit_code, 0) << prepared.out << prepared.err;

  IdleCrowd crowd(server.port(), k_per_client, Opening::one_byte);
  EXPECT_EQ(crowd.open(), k_per_client);
  auto released = cvk({"release"});
  EXPECT_EQ(released.exit_code, 0) << released.out << released.err;
  EXPECT_NE(released.out.find("Manifest uploaded successfully"), std::string::npos) << released.out;
  EXPECT_EQ(server.stop(), 0) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Transport, DevServerIdleCrowd, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "Https" : "Http"; });

} // namespace
} // namespace cvk::test
