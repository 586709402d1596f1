// cvk-devserver: a local stand-in for the Corvane backend service, for trying cvk offline and for release
// dry runs in pipelines.
#include "certificates.hpp"
#include "crypto.hpp"
#include "hosts.hpp"
#include "http.hpp"
#include "private_files.hpp"
#include "server.hpp"
#include "store.hpp"

#include "util/error.hpp"
#include "util/files.hpp"
#include "util/reporter.hpp"
#include "util/secrets.hpp"
#include "util/text.hpp"

#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

namespace {

using namespace cvk;

// CLI11 prints this text ahead of the option list in the help; run hands it to the CLI::App
// constructor.
constexpr const char* k_description =
    "cvk-devserver: a local development backend for cvk.\n"
    "\n"
    "This is a development tool, not the Corvane backend service. It answers the endpoints that cvk uses\n"
    "(payload uploads, releases per tag set, the latest manifest, remote signing and its public key, device\n"
    "enrollment tokens and device registration) from a data directory on this machine, so that cvk can be\n"
    "tried offline and pipelines can do a release dry run. Point cvk at it with\n"
    "CORVANE_BACKEND=http://127.0.0.1:PORT and pass the server's token in CORVANE_TOKEN or CORVANE_TOKEN_FILE.\n"
    "With --tls-cert and --tls-key, or --tls-dev-ca, it serves HTTPS instead.\n";

// Printed after the option list. Its words on the loopback rule, the listening line and the
// development CA restate what run does, so a change there needs one here too.
constexpr const char* k_footer =
    "Details:\n"
    "  Listens on 127.0.0.1 unless told otherwise; an address beyond loopback also needs\n"
    "  --allow-non-loopback. Prints \"listening on http://HOST:PORT\" (https with TLS) once it takes\n"
    "  requests. --tls-dev-ca DIR makes a development CA and a certificate for localhost, 127.0.0.1 and ::1\n"
    "  in DIR on first use, and prints the CA certificate's path: give it to cvk in CORVANE_CA_BUNDLE.\n"
    "  One server at a time may use a data directory; at start it removes what interrupted uploads and\n"
    "  releases left behind. The data directory and the --tls-dev-ca directory keep private keys: they\n"
    "  must belong to the user the server runs as and not be writable by group or others, or it refuses\n"
    "  to start (keep them below your own directory, not in a shared one such as /tmp).\n"
    "  Open http://HOST:PORT/ in a browser and sign in with the token to see the releases.\n"
    "  Every endpoint except the payload downloads (GET /files/ID/NAME) needs the header\n"
    "  \"Authorization: Bearer TOKEN\". After a wrong token, the next token from the same address waits\n"
    "  (25 ms, doubling up to 2 s). A request whose Host is not a loopback name or address or the host of\n"
    "  --public-url is answered 421.\n"
    "  GET /tokens/ota_signing_pubkey answers the Base64 (standard alphabet, padded, one line) of the DER\n"
    "  SubjectPublicKeyInfo of the server's ECDSA P-256 signing key, or an empty body before\n"
    "  POST /tokens/ota_signing_pubkey created the key; cvk stores it as \"ecdsa:\" and that text.\n"
    "  POST /tokens/ota_sign answers {\"signature\":\"<r||s, 128 lowercase hex digits>\"}: ECDSA P-256 with\n"
    "  SHA-256 over the request body.\n"
    "  POST /devices issues a P-256 key and a certificate from the server's development CA\n"
    "  (DATA_DIR/ca/ca_cert.pem).\n"
    "  Limits: one payload upload up to --max-upload-bytes (streamed to disk); a manifest part and a body\n"
    "  to sign up to --max-manifest-bytes (held in memory); tags up to 32 per request, 256 bytes each.\n"
    "  Releases are kept per tag set (order and repetition of tags do not matter), with their history,\n"
    "  under DATA_DIR/releases; they survive restarts.\n";

// Wait for SIGINT, SIGTERM or SIGHUP, which the caller has blocked.
void wait_for_stop_signal(const sigset_t& signals) {
  // sigwait must have somewhere to store the signal's number, but nothing reads it: all three
  // signals lead to the same shutdown.
  int received = 0;
  // No handler runs. A signal that arrived after run blocked the set, even while the server was
  // still starting, stays pending and is taken here at once.
  sigwait(&signals, &received);
}

// The token clients must send: --token, else the first line of --token-file, else CORVANE_DEVSERVER_TOKEN, else
// the first line of the file that CORVANE_DEVSERVER_TOKEN_FILE names; empty when none is set (one is made then).
Result<std::string> chosen_token(const std::string& given, const std::string& given_file) {
  // Shared by the option and the variable; `source` only tells the user which of the two named the
  // file.
  auto from_file = [](const std::string& source, const std::string& path) -> Result<std::string> {
    // Ownership and mode are looked at before the content is read. A path that cannot be looked at
    // yields no problem here, so a missing file is reported by the read below instead.
    if (auto problem = devserver::secret_file_problem(path))
      return fail("refusing the token from " + source + " " + debug_quoted(lossy_utf8(path)) + ": " + *problem);
    auto read = read_secret_file(path);
    if (!read) {
      return fail("cannot read the token from " + source + " " + debug_quoted(lossy_utf8(path)) + ": " +
                  without_file(read.error()).message());
    }
    // Clients send the token in a header line, which a control character would end.
    if (std::any_of(read->begin(), read->end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
      // A tab (0x09) or DEL (0x7f) inside the token ends up here, while UTF-8 bytes from 0x80 up
      // pass: the cast to unsigned char keeps them from comparing as negative numbers below 0x20.
      return fail("cannot use the token from " + source + " " + debug_quoted(lossy_utf8(path)) +
                  ": it holds a control character, which clients cannot send in a request header");
    }
    return read;
  };
  // The order of these tests is the precedence. An empty --token counts as not given and falls
  // through to the next source.
  if (!given.empty()) return given;
  if (!given_file.empty()) return from_file("--token-file", given_file);
  // A variable that is set but empty counts as unset, so the search goes on to the file variable.
  if (const char* value = std::getenv("CORVANE_DEVSERVER_TOKEN"); value != nullptr && *value != '\0') return value;
  if (const char* path = std::getenv("CORVANE_DEVSERVER_TOKEN_FILE"); path != nullptr && *path != '\0') {
    return from_file("CORVANE_DEVSERVER_TOKEN_FILE", path);
  }
  // An empty token is a success, not an error: run takes it as the request to make a random one.
  return std::string();
}

// Overwrite the token given on the command line in the process's own argument memory, so that ps no longer
// shows it; the shapes of the options come from their declarations.
void hide_token_argument(const CLI::App& app, const CLI::Option* token_option, int argc, char** argv) {
  // Growing a deque at its end leaves references to its elements valid, which a vector would not
  // promise, so a shape that refers to its name keeps a live string until this function returns.
  std::deque<std::string> names;
  std::vector<OptionShape> shapes;
  for (const CLI::Option* option : app.get_options()) {
    // CLI11 gives flags such as --quiet a type size of 0. The difference matters when walking
    // argv: the word after --port is its value, the word after --quiet is not.
    const bool takes_value = option->get_type_size() != 0;
    // CLI11 keeps names without their dashes, so they are put back to match what stands in argv:
    // the port option yields both "--port" and "-p". Only the token option's shapes are marked
    // secret.
    for (const std::string& name : option->get_lnames())
      shapes.push_back({names.emplace_back("--" + name), takes_value, option == token_option});
    for (const std::string& name : option->get_snames())
      shapes.push_back({names.emplace_back("-" + name), takes_value, option == token_option});
  }
  hide_secret_values(argc, argv, shapes);
}

// Returns the exit status as well as printing, so that run can report and leave in one statement.
// It is for a start that failed; a refused command line or token ends with 2 instead.
int fail_with(const Error& error) {
  std::fputs(format_error_report(error).c_str(), stderr);
  return 1;
}

// The order of the steps matters: parse, hide and choose the token, check directories, block
// signals, bind the port, make the directories, serve, and only then announce. Objects declared
// later are destroyed first, which the clean-up on an early return relies on.
int run(int argc, char** argv) {
  CLI::App app{k_description, "cvk-devserver"};
  std::string host = "127.0.0.1";
  int port = 8470;
  std::string data_dir = "cvk-devserver-data";
  std::string token;
  std::string token_file;
  std::string public_url;
  std::string tls_cert, tls_key, tls_dev_ca;
  bool allow_non_loopback = false;
  bool quiet = false;
  // The limits start with the defaults of ServerLimits; the options below write straight into its
  // fields, and capture_default_str shows those defaults in the help.
  devserver::ServerLimits limits;
  app.add_option("--host", host, "Address to listen on; only loopback addresses unless --allow-non-loopback")
      ->capture_default_str();
  app.add_flag("--allow-non-loopback", allow_non_loopback,
               "Allow --host to name an address beyond loopback (a development server: use TLS there)");
  app.add_option("-p,--port", port, "TCP port to listen on; 0 picks a free port")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option("-d,--data-dir", data_dir, "Directory that keeps payloads, releases, keys and devices")
      ->capture_default_str();
  // The variables are read after parsing (chosen_token), so that a --token-file given wins over
  // CORVANE_DEVSERVER_TOKEN.
  auto* token_option = app.add_option("--token", token,
                                      "Bearer token that clients must send; without it, --token-file and the "
                                      "variables, a random token is made and printed at start")
                           ->option_text("TEXT (Env:CORVANE_DEVSERVER_TOKEN)");
  app.add_option("--token-file", token_file,
                 "Read the token from the first line of this file (its line feed dropped), so that it never shows "
                 "in the process list")
      ->option_text("FILE (Env:CORVANE_DEVSERVER_TOKEN_FILE)");
  app.add_option("--public-url", public_url,
                 "Origin written into payload download URLs (default: http://HOST:PORT as bound, https with TLS); "
                 "besides loopback names and addresses, the only host that requests may name in Host");
  app.add_option("--max-upload-bytes", limits.max_upload, "Largest payload file accepted by POST /ota_files")
      ->capture_default_str();
  app.add_option("--max-manifest-bytes", limits.max_manifest,
                 "Largest manifest part accepted by POST /releases, and body by POST /tokens/ota_sign")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  auto* cert_option = app.add_option("--tls-cert", tls_cert, "Serve HTTPS with this PEM certificate (chain)");
  auto* key_option = app.add_option("--tls-key", tls_key, "The PEM private key of --tls-cert");
  auto* dev_ca_option = app.add_option("--tls-dev-ca", tls_dev_ca,
                                       "Serve HTTPS with a development CA and server certificate kept in this "
                                       "directory (made on first use)");
  // Neither the certificate nor the key is accepted without the other, and neither together with
  // --tls-dev-ca. The code below can therefore test tls_cert alone and never has two identities to
  // choose from.
  cert_option->needs(key_option)->excludes(dev_ca_option);
  key_option->needs(cert_option)->excludes(dev_ca_option);
  app.add_flag("-q,--quiet", quiet, "Do not log requests on standard error");
  app.set_version_flag("-V,--version", std::string("cvk-devserver ") + CVK_VERSION);
  app.footer(k_footer);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and the version end with status 0, a refused command line with 2, as cvk's does.
    return app.exit(e) == 0 ? 0 : 2;
  }
  // Parsing has already copied the value into `token`, so the argument memory can be overwritten.
  // It is done before any later step can fail or take time.
  hide_token_argument(app, token_option, argc, argv);
  auto chosen = chosen_token(token, token_file);
  if (!chosen) {
    std::fprintf(stderr, "Error: %s\n", chosen.error().message().c_str());
    return 2;
  }
  token = std::move(*chosen);

  if (!devserver::is_loopback_host(host) && !allow_non_loopback) {
    std::fprintf(stderr,
                 "Error: --host %s is not a loopback address; add --allow-non-loopback to serve beyond this "
                 "machine\n",
                 escape_controls(host).c_str());
    return 2;
  }

  // Taken before `token` is filled in, since afterwards the two cases look alike. Only a generated
  // token is printed below; one that the user supplied is not repeated.
  bool generated = token.empty();
  if (generated) {
    auto made = devserver::random_hex(24);
    if (!made) return fail_with(made.error());
    token = *made;
  }
  // Characters, not bytes: those of a UTF-8 token that do not continue another.
  if (std::count_if(token.begin(), token.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }) <
      16)
    std::fputs("warning: the token is shorter than 16 characters, short enough to be guessed: give a longer one, "
               "or none for a random one\n",
               stderr);

  // Keys, manifests and device credentials in the data directory are for this user only.
  ::umask(077);
  // Everything that can refuse the start is looked at before anything is made, and what the start made is
  // removed again when it fails all the same: a start that does not go through leaves nothing behind.
  if (auto checked = devserver::check_private_directory(data_dir, "data directory"); !checked)
    return fail_with(checked.error());
  if (!tls_dev_ca.empty()) {
    if (auto checked = devserver::check_private_directory(tls_dev_ca, "development CA directory"); !checked)
      return fail_with(checked.error());
  }
  // Empty means plain HTTP. It is filled here from --tls-cert or further down from --tls-dev-ca,
  // and decides the scheme of the origin.
  std::optional<devserver::TlsIdentity> tls;
  if (!tls_cert.empty()) {
    auto identity = devserver::load_tls_identity(tls_cert, tls_key);
    if (!identity) return fail_with(identity.error());
    tls = std::move(*identity);
  }

  // Signals are taken by this thread alone: the server's threads, started below, inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // This has to precede the creation of any server thread. A thread with these signals unblocked
  // could receive one, and its default action would end the process without the orderly stop at
  // the end of run.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  devserver::HttpOptions http;
  http.host = host;
  http.port = port;
  http.log_requests = !quiet;
  // The address is bound before any directory is made, so a port already in use ends the start
  // with nothing to remove.
  auto server = devserver::HttpServer::listen(http);
  if (!server) return fail_with(server.error());

  // Declared before the store, so that on a failed start the store is destroyed first and the
  // directories are removed after it. Both Store::open and ensure_dev_tls record in it what they
  // make.
  devserver::MadeDirectories made;
  auto store = devserver::Store::open(data_dir, made);
  if (!store) return fail_with(store.error());
  std::string ca_file;
  if (!tls_dev_ca.empty()) {
    auto dev = devserver::ensure_dev_tls(tls_dev_ca, made);
    if (!dev) return fail_with(dev.error());
    tls = std::move(dev->identity);
    ca_file = dev->ca_file.string();
  }

  std::string url_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The port is asked of the server, not taken from `port`, which is still 0 when a free one was
  // requested.
  std::string origin = std::string(tls ? "https" : "http") + "://" + url_host + ":" + std::to_string((*server)->port());
  devserver::Endpoints endpoints(**store, token, limits, tls.has_value());
  // --public-url replaces the origin only for the endpoints; the listening line below still names
  // the address really bound.
  endpoints.set_base_url(public_url.empty() ? origin : public_url);
  // The handler holds `endpoints` by reference, so `endpoints` must live for as long as requests
  // can arrive.
  if (auto served = (*server)->serve([&endpoints](const devserver::Request& req) { return endpoints.route(req); },
                                     std::move(tls));
      !served)
    return fail_with(served.error());
  // Every failure return above lets `made` remove its directories. From here on its list is empty,
  // so an ordinary shutdown removes none.
  made.keep();

  std::fprintf(stderr, "cvk-devserver %s: a development server, not the Corvane backend service\n", CVK_VERSION);
  std::fprintf(stderr, "data directory: %s\n", escaped_path((*store)->root()).c_str());
  // The token, CA and listening lines go to standard output, where a script can read them apart
  // from the notes on standard error.
  StreamReporter out(LineStream::standard_output);
  if (generated) out.line("token: " + token);
  if (!ca_file.empty()) out.line("development CA: " + escaped_path(ca_file) + " (pass it to cvk in CORVANE_CA_BUNDLE)");
  // Comes last and only after serve succeeded, so a script that waits for this line has already
  // been given the token and CA path.
  out.line("listening on " + origin);

  wait_for_stop_signal(signals);
  // Destroys the server explicitly while `endpoints` and the store still exist. Left to the end of
  // the scope it would go after them, because it was declared earlier, and its handler would refer
  // to a destroyed object.
  server->reset();
  return 0;
}

} // namespace

// The exit status is 0 after a stop signal, help or version, 1 when the start failed, and 2 when
// the command line or the token was refused.
int main(int argc, char** argv) { return run(argc, argv); }
