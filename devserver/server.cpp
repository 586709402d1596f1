/*
 * Decides the answer to each HTTP request and turns the Store's results into responses. route()
 * checks the Host field, has token attempts admitted or held back, and passes the request to
 * dispatch(), which picks a handler by method and path. A handler with nothing to read answers at
 * once; one that takes a body returns a reader whose callbacks run later, so these share their
 * state through a shared_ptr and capture nothing of the request. Failures of the Store go to the
 * log in full, while the client gets a short reason.
 */
#include "server.hpp"

#include "hosts.hpp"
#include "manifest/manifest.hpp"
#include "private_files.hpp"
#include "readers.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace cvk::devserver {

namespace {

// Bounds what the enrollment form may gather in memory. The refusal text in
// handle_enrollment_token spells the number out, so the two must change together.
constexpr std::size_t k_max_name_bytes = 1024;

// Returns the reason a name is refused, or nothing when it will do. Upload and download share this
// check, so a name that one accepts the other accepts too. The name becomes one component of a
// path: "app 1.bin" passes, while "a/b" and ".." would lead out of the payload's folder.
std::optional<std::string> bad_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return "invalid file name";
  if (name.size() > 255) return "file name longer than 255 bytes";
  if (name.find('/') != std::string_view::npos || !printable_text(name))
    return "file name must be printable UTF-8 without \"/\"";
  return std::nullopt;
}

// The payload id and file name of a download path "/files/<32 hex digits>/<name>".
std::optional<std::pair<std::string_view, std::string_view>> payload_of(std::string_view path) {
  constexpr std::string_view prefix = "/files/";
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  std::size_t slash = path.find('/');
  // find() gives npos when there is no slash, which differs from 32 as well, so this one
  // comparison refuses a missing slash and an id that is too short or too long. For 32 digits
  // followed by "/app.bin" the slash is at 32 and the name starts at 33.
  if (slash != 32) return std::nullopt;
  std::string_view id = path.substr(0, slash), name = path.substr(slash + 1);
  bool hex = std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  // With lower-case hex digits only in the id and no slash in the name, neither can add a level to
  // the path that the Store builds from them.
  if (!hex || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  // Both views point into the caller's path, which must outlive them; dispatch() passes the path
  // of the request it is handling.
  return std::pair{id, name};
}

// The tag set and the multipart boundary of an upload; an error with the reason to refuse it.
Result<std::pair<std::vector<std::string>, std::string>> tagged_multipart(const Request& req) {
  CVK_TRY_ASSIGN(auto tags, tags_of(req.query));
  CVK_TRY_ASSIGN(std::string boundary, MultipartParser::boundary_of(req.header("Content-Type")));
  return std::pair{std::move(tags), std::move(boundary)};
}

// Log a failure on the server's side: `reason` and the error, which names the file it is about.
void log_failure(std::string_view reason, const Error& error) {
  // The line is put together first and written by a single call, so that messages logged at the
  // same time do not mix within a line.
  std::string line = "cvk-devserver: " + std::string(reason) + ": " + error_chain_text(error) + "\n";
  std::fputs(line.c_str(), stderr);
}

// The answer to a request that failed on the server's side: `status` with `reason`; the error goes to the
// log, as the client is not told the server's paths.
Response failure(int status, std::string_view reason, const Error& error) {
  log_failure(reason, error);
  return refusal(status, reason);
}

// A request put off by failed token attempts is answered 429 once it has waited this long.
constexpr auto k_longest_hold = std::chrono::seconds(10);

// The sign-in form's answer settles its token check: 303 is a token taken, 401 one refused; any other answer
// (a form from another site, a malformed one) compared no token.
void settle_sign_in(FailedAttempts::Ticket& ticket, int status) {
  if (status == 303 || status == 401) ticket.settle(status == 303);
}

// The reader of a sign-in form, settling its token check with the answer.
class SettledByAnswer : public BodyReader {
public:
  // Takes over both the inner reader and the ticket, so that the attempt stays open for as long as
  // the form is being read.
  SettledByAnswer(std::unique_ptr<BodyReader> inner, FailedAttempts::Ticket ticket)
      : m_inner(std::move(inner)), m_ticket(std::move(ticket)) {}
  bool feed(std::string_view data) override { return m_inner->feed(data); }
  Response finish() override {
    // The inner reader must finish first: its status is what tells whether the token was right.
    Response res = m_inner->finish();
    settle_sign_in(m_ticket, res.status);
    return res;
  }

private:
  std::unique_ptr<BodyReader> m_inner;
  FailedAttempts::Ticket m_ticket;
};

Response too_many_attempts(FailedAttempts::Clock::time_point until, FailedAttempts::Clock::time_point now) {
  Response res = refusal(429, "too many wrong tokens from this address; try again later");
  // Rounded up, since a client that came back after a rounded-down wait would be too early: 2.3
  // seconds left become 3. The lower bound of 1 below covers a moment that has already been
  // reached, for which the difference is zero or negative.
  auto wait = std::chrono::ceil<std::chrono::seconds>(until - now).count();
  res.headers.emplace_back("Retry-After", std::to_string(std::max<long long>(1, wait)));
  return res;
}

} // namespace

void Endpoints::set_base_url(std::string url) {
  // Has to come before the move below, which leaves `url` without a dependable value.
  m_public_host = host_of_url(url);
  m_base_url = std::move(url);
}

std::optional<Response> Endpoints::refuse_host(const Request& req) const {
  // Which host a request with two Host fields is for depends on who reads it: one field, or (HTTP/1.0, which
  // no browser speaks) none.
  auto hosts = std::count_if(req.headers.begin(), req.headers.end(),
                             [](const auto& header) { return equals_ignore_case(header.first, "Host"); });
  if (hosts > 1) return refusal(400, "more than one Host header");
  std::string_view host = req.header("Host");
  // A Host field with an empty value is treated like a missing one.
  if (host.empty()) {
    if (req.version == "HTTP/1.0") return std::nullopt;
    return refusal(400, "an HTTP/1.1 request needs a Host header");
  }
  auto name = host_of_authority(host);
  // m_public_host is empty until a base URL with a host is set. An empty optional equals no name,
  // so until then only loopback hosts pass.
  if (name && (is_loopback_host(*name) || *name == m_public_host)) return std::nullopt;
  // A name of somebody else's that leads here, as DNS rebinding makes one, must not reach the pages.
  return refusal(421, "this server answers for loopback names and addresses and the host of its --public-url "
                      "only, not for " +
                          debug_quoted(host));
}

Reply Endpoints::route(const Request& req) {
  // The host check comes before the token count, so a request meant for another host neither uses
  // up an attempt nor reaches a handler.
  if (auto refused = refuse_host(req)) return std::move(*refused);
  // Every request that presents the token is one attempt at it, whatever its path, and a wrong one makes
  // the next attempt from its address wait (see FailedAttempts). The bearer token is checked here, at the
  // door; the sign-in form's token by the answer to it.
  std::string_view authorization = req.header("Authorization");
  bool bearer = starts_with_ignore_case(authorization, "Bearer ");
  bool sign_in = req.method == "POST" && req.path == "/sign-in";
  // A request that presents no token is not an attempt and is never held back. If its endpoint
  // needs the token, refuse_unauthorized() turns it away later.
  if (!bearer && !sign_in) return dispatch(req);
  auto now = FailedAttempts::Clock::now();
  auto admitted = m_attempts.admit(req.client_address, now);
  if (auto* until = std::get_if<FailedAttempts::Clock::time_point>(&admitted)) {
    // The wait is measured from the request's arrival, not from now, so looking at a held request
    // again gives it no fresh ten seconds. One that arrived at 0 s and may try at 8 s is held; if
    // by then the next try has moved to 12 s, 12 is more than 10 and it gets the 429.
    if (*until - req.arrived > k_longest_hold) return too_many_attempts(*until, now);
    return Hold{*until};
  }
  auto& ticket = std::get<FailedAttempts::Ticket>(admitted);
  if (!sign_in) {
    // 7 is the length of "Bearer ". Settling only records whether the attempt succeeded; a wrong
    // token still goes on to dispatch(), where the endpoint decides whether it matters. The
    // comparison takes constant time so that its duration does not show how much of the token
    // matched.
    ticket.settle(constant_time_equal(authorization.substr(7), m_token), now);
    return dispatch(req);
  }
  Reply reply = dispatch(req);
  // An answer without a reader is final already, so the ticket can be settled on the spot.
  if (auto* res = std::get_if<Response>(&reply)) {
    settle_sign_in(ticket, res->status);
    return reply;
  }
  // The token is still to come in the body. The ticket moves into the wrapper, which settles it
  // once the form has been read and answered.
  if (auto* reader = std::get_if<std::unique_ptr<BodyReader>>(&reply))
    return std::make_unique<SettledByAnswer>(std::move(*reader), std::move(ticket));
  return reply;
}

// The order of the checks matters: unwanted bodies first, then the pages and the downloads, which
// need no bearer token here, then unknown paths, and the token check last before the remaining
// handlers.
Reply Endpoints::dispatch(const Request& req) {
  bool get = req.method == "GET" || req.method == "HEAD";
  bool post = req.method == "POST";
  const std::string& path = req.path;
  bool web = WebPages::handles(path);
  // This list and the chain of comparisons at the end of the method must agree. The last handler
  // there is reached without a comparison, so a POST path added here without a line of its own
  // below would end up registering a device.
  bool body_route = post && (path == "/ota_files" || path == "/releases" || path == "/tokens/ota_signing_pubkey" ||
                             path == "/tokens/ota_sign" || path == "/device_enrollment_tokens" || path == "/devices" ||
                             WebPages::takes_body(req.method, path));
  // A body is read only by the endpoints that take one, each within its own limit; any other is refused
  // before a byte of it is read.
  if (req.has_body && !body_route) {
    Response res = refusal(post ? 404 : 400, "this endpoint takes no request body");
    // The body stays unread, so the connection cannot be used again: its bytes would be taken for
    // the start of the next request.
    res.headers.emplace_back("Connection", "close");
    return res;
  }
  if (web) return m_web.route(req);
  if (get) {
    // A path under "/files/" that has not the right shape falls through to the 404 below.
    if (auto payload = payload_of(path)) return handle_download_payload(payload->first, payload->second);
  }
  if (!body_route && !(get && (path == "/releases/latest_manifest" || path == "/tokens/ota_signing_pubkey")))
    return refusal(404, "no such endpoint");
  if (auto refused = refuse_unauthorized(req)) return std::move(*refused);
  // Only two GET paths get past the 404 above, so whatever is not the manifest is the signing key.
  if (get) return path == "/releases/latest_manifest" ? handle_latest_manifest(req) : handle_signing_key();
  if (path == "/ota_files") return handle_upload_payload(req);
  if (path == "/releases") return handle_release(req);
  if (path == "/tokens/ota_signing_pubkey") return handle_create_signing_key();
  if (path == "/tokens/ota_sign") return handle_sign();
  if (path == "/device_enrollment_tokens") return handle_enrollment_token(req);
  return handle_register_device(req);
}

// Gives the answer to a missing or wrong token, whereas the ticket in route() only counts the
// attempt. The three reasons are tried in order, and `reason` stays null when the token matches.
std::optional<Response> Endpoints::refuse_unauthorized(const Request& req) const {
  std::string_view value = req.header("Authorization");
  const char* reason = nullptr;
  if (value.empty())
    reason = "missing bearer token";
  else if (!starts_with_ignore_case(value, "Bearer "))
    reason = "Authorization is not a bearer token";
  else if (!constant_time_equal(value.substr(7), m_token))
    reason = "invalid token";
  if (reason == nullptr) return std::nullopt;
  Response res = refusal(401, reason);
  // HTTP requires a 401 to name the scheme by which the client may authenticate.
  res.headers.emplace_back("WWW-Authenticate", "Bearer");
  return res;
}

// Streams one payload to disk: on_part opens a temporary file, on_data appends to it, and on_end
// commits it and answers with its URL. The tags must be well-formed but are not kept with the
// payload. If the body is refused or breaks off, the last reference to Upload goes with the
// reader, and the destructor of IncomingFile removes the file.
Reply Endpoints::handle_upload_payload(const Request& req) {
  auto head = tagged_multipart(req);
  if (!head) return refusal(400, head.error().message());
  struct Upload {
    // Empty until a "file" part was accepted, so it also shows a second such part and, at the end,
    // a missing one.
    std::optional<IncomingFile> file;
    std::string name;
    std::uint64_t size = 0;
  };
  auto upload = std::make_shared<Upload>();
  return read_multipart(
      std::move(head->second),
      {.on_part =
           [this, upload](const PartHeader& part, Refusal& refusal) {
             if (part.name != "file")
               return refusal.refuse(400, "unexpected field " + debug_quoted(part.name) + ", expected \"file\"");
             if (upload->file) return refusal.refuse(400, "more than one \"file\" part");
             upload->name = part.filename.value_or("file");
             // Checked before begin_upload(), so that a refused name leaves no temporary file to
             // clean up.
             if (auto bad = bad_file_name(upload->name)) return refusal.refuse(400, *bad);
             auto started = m_store.begin_upload();
             if (!started) {
               log_failure("cannot store the upload", started.error());
               return refusal.refuse(500, "cannot store the upload");
             }
             upload->file.emplace(std::move(*started));
             return true;
           },
       .on_data =
           [this, upload](std::string_view data, Refusal& refusal) {
             // The piece is counted before it is written, so nothing beyond the limit reaches the
             // disk. A payload of exactly max_upload bytes is still accepted.
             upload->size += data.size();
             if (upload->size > m_limits.max_upload)
               return refusal.refuse(413, "payload larger than " + std::to_string(m_limits.max_upload) + " bytes");
             // `file` is set here, since data comes only after on_part accepted its part. The
             // client is told the system's message, such as a full disk, while the error with the
             // file's path goes to the log.
             if (auto w = upload->file->write(data); !w) {
               log_failure("cannot store the upload", w.error());
               return refusal.refuse(507,
                                     "cannot store the upload: " + system_error(w.error().system_code()).message());
             }
             return true;
           },
       .on_end =
           [this, upload] {
             if (!upload->file) return refusal(400, "missing \"file\" part");
             auto id = m_store.commit_upload(*upload->file, upload->name);
             if (!id) return failure(500, "cannot store the upload", id.error());
             // The name may hold spaces, "?" or "%", so it is encoded to remain one path segment:
             // "a b.bin" becomes "a%20b.bin".
             std::string url = m_base_url + "/files/" + *id + "/" + percent_encode(upload->name, "-._~");
             return json_reply("{\"url\":" + json_string(url) + "}");
           }});
}

Reply Endpoints::handle_download_payload(std::string_view id, std::string_view name) {
  // The id was checked by payload_of(), but the name only for slashes. One that an upload would
  // have refused cannot be in the store, hence 404 rather than 400.
  if (bad_file_name(name)) return refusal(404, "no such file");
  auto path = m_store.payload_path(id, name);
  if (!path) return refusal(404, "no such file");
  // payload_path() saw a regular file a moment ago; O_NOFOLLOW makes the open fail if a symbolic
  // link has taken its place since.
  auto opened = open_file(*path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!opened) return failure(500, "cannot read the file", about_file(opened.error(), *path));
  struct stat st {};
  // The size is taken from the open descriptor, not from the path, so it belongs to the very file
  // that is sent.
  if (::fstat(opened->get(), &st) != 0) return failure(500, "cannot read the file", system_error(errno, *path));
  Response res;
  res.content_type = "application/octet-stream";
  res.file = std::move(*opened);
  res.file_size = static_cast<std::uint64_t>(st.st_size);
  return res;
}

Reply Endpoints::handle_release(const Request& req) {
  auto head = tagged_multipart(req);
  if (!head) return refusal(400, head.error().message());
  struct Release {
    std::vector<std::string> tags;
    std::optional<std::string> release, backup;
    // Points at the field of this same object that the current part fills. That holds because the
    // object lives behind a shared_ptr and is never moved.
    std::optional<std::string>* current = nullptr;
  };
  auto rel = std::make_shared<Release>();
  rel->tags = std::move(head->first);
  return read_multipart(
      std::move(head->second),
      {.on_part =
           [rel](const PartHeader& part, Refusal& refusal) {
             if (part.name == "release_manifest")
               rel->current = &rel->release;
             else if (part.name == "backup_manifest")
               rel->current = &rel->backup;
             else
               return refusal.refuse(400, "unexpected field " + debug_quoted(part.name) +
                                              ", expected \"release_manifest\" or \"backup_manifest\"");
             if (*rel->current) return refusal.refuse(400, "field " + debug_quoted(part.name) + " given twice");
             // Marks the field as given before any data comes, so an empty part counts as given
             // too and its repetition is refused.
             rel->current->emplace();
             return true;
           },
       .on_data =
           [this, rel](std::string_view data, Refusal& refusal) {
             // The limit holds for each manifest by itself, so a release may take twice as much
             // memory: 512 MiB with the default of 256 MiB. It is checked before the append.
             if ((*rel->current)->size() + data.size() > m_limits.max_manifest)
               return refusal.refuse(413, "manifest larger than " + std::to_string(m_limits.max_manifest) + " bytes");
             (*rel->current)->append(data);
             return true;
           },
       .on_end =
           [this, rel] {
             if (!rel->release) return refusal(400, "missing \"release_manifest\" part");
             for (auto [field, text] :
                  {std::pair{"release_manifest", &rel->release}, std::pair{"backup_manifest", &rel->backup}}) {
               if (!*text) continue;
               // Parsed only as a check, and both texts before anything is stored; what goes into
               // the store is the text as it was received.
               auto parsed = manifest::manifest_from_json(**text);
               if (!parsed) return refusal(400, std::string(field) + " is not a manifest: " + parsed.error().message());
             }
             if (auto added = m_store.add_release(rel->tags, *rel->release, rel->backup); !added)
               return failure(500, "cannot store the release", added.error());
             return json_reply("{\"status\":\"ok\"}");
           }});
}

Reply Endpoints::handle_latest_manifest(const Request& req) {
  auto tags = tags_of(req.query);
  if (!tags) return refusal(400, tags.error().message());
  auto latest = m_store.latest_manifest(*tags);
  if (!latest) return failure(500, "cannot read the release", latest.error());
  // The outer result tells whether the store could be read, the inner one whether the tag set has
  // a release at all.
  if (!*latest) return refusal(404, "no release for these tags");
  return json_reply(std::move(**latest));
}

Reply Endpoints::handle_signing_key() {
  auto key = m_store.signing_public_key();
  if (!key) return failure(500, "cannot read the signing key", key.error());
  Response res;
  res.content_type = "text/plain";
  // With no key made yet the answer is still a 200, with an empty body.
  res.body = key->value_or("");
  return res;
}

Reply Endpoints::handle_create_signing_key() {
  // cvk sends no body; whatever comes is read (within the small-body limit) and ignored.
  return read_whole_body(m_limits.max_small_body, [this](std::string) {
    // An existing key is left as it is, so repeating the request returns the same public key.
    if (auto made = m_store.ensure_signing_key(); !made)
      return failure(500, "cannot create the signing key", made.error());
    auto key = m_store.signing_public_key();
    if (!key) return failure(500, "cannot read the signing key", key.error());
    if (!*key) return refusal(500, "cannot read the signing key");
    Response res;
    res.content_type = "text/plain";
    res.body = std::move(**key);
    return res;
  });
}

Reply Endpoints::handle_sign() {
  // The whole body is the message, signed byte for byte without being parsed. It has to fit in
  // memory, under the same limit as a manifest.
  return read_whole_body(m_limits.max_manifest, [this](std::string body) {
    auto signature = m_store.sign(body);
    if (!signature) return failure(500, "cannot sign", signature.error());
    if (!*signature) return refusal(409, "no signing key yet: POST /tokens/ota_signing_pubkey first");
    return json_reply("{\"signature\":" + json_string(**signature) + "}");
  });
}

Reply Endpoints::handle_enrollment_token(const Request& req) {
  auto boundary = MultipartParser::boundary_of(req.header("Content-Type"));
  if (!boundary) return refusal(400, boundary.error().message());
  struct Form {
    std::optional<std::string> name;
    // Takes the data of fields other than "name", so that on_data always has a string to append to
    // and its size check covers them too.
    std::string ignored;
    std::string* current = nullptr;
  };
  auto form = std::make_shared<Form>();
  return read_multipart(std::move(*boundary), {.on_part =
                                                   [form](const PartHeader& part, Refusal& refusal) {
                                                     if (part.name != "name") {
                                                       form->current = &form->ignored;
                                                       return true;
                                                     }
                                                     if (form->name)
                                                       return refusal.refuse(400, "field \"name\" given twice");
                                                     form->current = &form->name.emplace();
                                                     return true;
                                                   },
                                               .on_data =
                                                   [form](std::string_view data, Refusal& refusal) {
                                                     if (form->current->size() + data.size() > k_max_name_bytes)
                                                       return refusal.refuse(413, "form field larger than 1024 bytes");
                                                     form->current->append(data);
                                                     return true;
                                                   },
                                               .on_end =
                                                   [this, form] {
                                                     if (!form->name || form->name->empty())
                                                       return refusal(400, "missing \"name\" field");
                                                     // Checked on the complete name and not piece by
                                                     // piece, because a UTF-8 character may be split
                                                     // between two pieces.
                                                     if (!printable_text(*form->name))
                                                       return refusal(400, "name must be printable UTF-8");
                                                     // The answer below is the only place where the token
                                                     // itself appears; the store keeps its digest.
                                                     auto token = m_store.create_enrollment_token(*form->name);
                                                     if (!token)
                                                       return failure(500, "cannot store the enrollment token",
                                                                      token.error());
                                                     return json_reply("{\"key\":" + json_string(*token) + "}");
                                                   }});
}

Reply Endpoints::handle_register_device(const Request& req) {
  // Only the beginning is compared, so that a parameter such as "; charset=UTF-8" may follow.
  if (!starts_with_ignore_case(req.header("Content-Type"), "application/x-www-form-urlencoded"))
    return refusal(415, "expected an application/x-www-form-urlencoded body");
  return read_whole_body(m_limits.max_small_body, [this](std::string body) {
    auto label = form_label(body);
    if (!label) return refusal(400, label.error().message());
    auto reg = m_store.register_device(*label);
    if (!reg) return failure(500, "cannot register the device", reg.error());
    // The device's token and private key are handed out here and not stored. json_string() is also
    // what turns the line breaks of the PEM texts into valid JSON.
    return json_reply("{\"id\":" + json_string(reg->id) + ",\"device_token\":" + json_string(reg->device_token) +
                      ",\"device_certificate_pem\":" + json_string(reg->certificate_pem) +
                      ",\"device_private_key_pem\":" + json_string(reg->private_key_pem) + "}");
  });
}

} // namespace cvk::devserver
