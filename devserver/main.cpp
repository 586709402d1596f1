// cvk-devserver: a local stand-in for the Corvane backend service, for trying cvk offline and for release
// dry runs in pipelines.
#include "crypto.hpp"
#include "server.hpp"
#include "store.hpp"

#include "util/error.hpp"
#include "util/files.hpp"

#include <CLI/CLI.hpp>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using namespace cvk;

constexpr const char* k_description =
    "cvk-devserver: a local development backend for cvk.\n"
    "\n"
    "This is a development tool, not the Corvane backend service. It answers the endpoints that cvk uses\n"
    "(payload uploads, releases per tag set, the latest manifest, remote signing and its public key, device\n"
    "enrollment tokens and device registration) from a data directory on this machine, so that cvk can be\n"
    "tried offline and pipelines can do a release dry run. Point cvk at it with\n"
    "CORVANE_BACKEND=http://127.0.0.1:PORT and pass the server's token with --token or CORVANE_TOKEN.\n";

constexpr const char* k_footer =
    "Details:\n"
    "  Listens on 127.0.0.1 unless told otherwise; an address beyond loopback also needs\n"
    "  --allow-non-loopback. Prints \"listening on http://HOST:PORT\" once it takes requests.\n"
    "  Every endpoint except the payload downloads (GET /files/ID/NAME) needs the header\n"
    "  \"Authorization: Bearer TOKEN\".\n"
    "  GET /tokens/ota_signing_pubkey answers the Base64 (standard alphabet, padded, one line) of the DER\n"
    "  SubjectPublicKeyInfo of the server's ECDSA P-256 signing key, or an empty body before\n"
    "  POST /tokens/ota_signing_pubkey created the key; cvk stores it as \"ecdsa:\" and that text.\n"
    "  POST /tokens/ota_sign answers {\"signature\":\"<r||s, 128 lowercase hex digits>\"}: ECDSA P-256 with\n"
    "  SHA-256 over the request body.\n"
    "  POST /devices issues a P-256 key and a certificate from the server's development CA\n"
    "  (DATA_DIR/ca/ca_cert.pem).\n"
    "  Limits: one payload upload up to --max-upload-bytes (streamed to disk); manifests and bodies to\n"
    "  sign up to 10 MiB; tags up to 32 per request, 256 bytes each.\n"
    "  Releases are kept per tag set (order and repetition of tags do not matter), with their history,\n"
    "  under DATA_DIR/releases; they survive restarts.\n";

bool is_loopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

int run(int argc, char** argv) {
  CLI::App app{k_description, "cvk-devserver"};
  std::string host = "127.0.0.1";
  int port = 8470;
  std::string data_dir = "cvk-devserver-data";
  std::string token;
  std::string public_url;
  bool allow_non_loopback = false;
  bool quiet = false;
  devserver::ServerLimits limits;
  app.add_option("--host", host, "Address to listen on; only loopback addresses unless --allow-non-loopback")
      ->capture_default_str();
  app.add_flag("--allow-non-loopback", allow_non_loopback,
               "Allow --host to name an address beyond loopback (the server has no TLS)");
  app.add_option("-p,--port", port, "TCP port to listen on; 0 picks a free port")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option("-d,--data-dir", data_dir, "Directory that keeps payloads, releases, keys and devices")
      ->capture_default_str();
  app.add_option("--token", token,
                 "Bearer token that clients must send; without it and the variable, a random token is "
                 "made and printed at start")
      ->envname("CORVANE_DEVSERVER_TOKEN");
  app.add_option("--public-url", public_url,
                 "Origin written into payload download URLs (default: http://HOST:PORT as bound)");
  app.add_option("--max-upload-bytes", limits.max_upload, "Largest payload file accepted by POST /ota_files")
      ->capture_default_str();
  app.add_flag("-q,--quiet", quiet, "Do not log requests on standard error");
  app.set_version_flag("-V,--version", std::string("cvk-devserver ") + CVK_VERSION);
  app.footer(k_footer);
  CLI11_PARSE(app, argc, argv);

  if (!is_loopback(host) && !allow_non_loopback) {
    std::fprintf(stderr,
                 "Error: --host %s is not a loopback address; add --allow-non-loopback to serve beyond this "
                 "machine\n",
                 host.c_str());
    return 2;
  }

  // Keys, manifests and device credentials in the data directory are for this user only.
  ::umask(077);
  auto store = devserver::Store::open(data_dir);
  if (!store) {
    std::fputs(format_error_report(store.error()).c_str(), stderr);
    return 1;
  }

  bool generated = token.empty();
  if (generated) {
    auto made = devserver::random_hex(24);
    if (!made) {
      std::fputs(format_error_report(made.error()).c_str(), stderr);
      return 1;
    }
    token = *made;
  }

  // Signals are taken by one thread that stops the server; the server's threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  server.set_read_timeout(60, 0);
  server.set_write_timeout(60, 0);
  devserver::Endpoints endpoints(**store, token, limits);
  endpoints.install(server);
  if (!quiet) devserver::log_requests(server);

  int bound = port;
  if (port == 0) {
    bound = server.bind_to_any_port(host);
    if (bound < 0) bound = 0;
  } else if (!server.bind_to_port(host, port)) {
    bound = 0;
  }
  if (bound <= 0) {
    std::fprintf(stderr, "Error: cannot listen on %s port %d\n", host.c_str(), port);
    return 1;
  }
  std::string url_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string origin = "http://" + url_host + ":" + std::to_string(bound);
  endpoints.set_base_url(public_url.empty() ? origin : public_url);

  std::atomic<bool> finished{false};
  std::thread stopper([&server, &finished, signals] {
    int received = 0;
    sigwait(&signals, &received);
    // A signal that comes before the accept loop runs would otherwise be lost: stop() only stops a
    // running server.
    while (!finished.load()) {
      if (server.is_running()) {
        server.stop();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::fprintf(stderr, "cvk-devserver %s: a development server, not the Corvane backend service\n", CVK_VERSION);
  std::fprintf(stderr, "data directory: %s\n", (*store)->root().c_str());
  if (generated) print_line("token: " + token);
  print_line("listening on " + origin);

  bool clean = server.listen_after_bind();
  finished = true;
  // Wake the signal thread if the server ended for a reason of its own.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return clean ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) { return run(argc, argv); }
