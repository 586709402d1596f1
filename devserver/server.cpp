#include "server.hpp"

#include "json_text.hpp"
#include "manifest/manifest.hpp"
#include "multipart.hpp"
#include "util/text.hpp"

#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <optional>

namespace cvk::devserver {

namespace {

using httplib::ContentReader;
using httplib::Request;
using httplib::Response;

constexpr std::size_t k_max_tags = 32;
constexpr std::size_t k_max_tag_bytes = 256;
constexpr std::size_t k_max_label_bytes = 256;
constexpr std::size_t k_max_name_bytes = 1024;
constexpr std::size_t k_drain_limit = 1u << 20;
// Where the request guard keeps the Content-Type of a body that the endpoints read themselves.
constexpr const char* k_saved_content_type = "X-Cvk-Devserver-Content-Type";

const char* const k_body_routes[] = {
    "/ota_files", "/releases", "/tokens/ota_signing_pubkey", "/tokens/ota_sign", "/device_enrollment_tokens",
    "/devices"};

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

void refuse(Response& res, int status, std::string_view reason) {
  res.status = status;
  res.set_content(std::string(reason) + "\n", "text/plain; charset=utf-8");
}

void reply_json(Response& res, std::string json) {
  res.status = 200;
  res.set_content(std::move(json), "application/json");
}

// Read and discard what is left of a refused body (up to a limit), so that the client, still sending,
// reads the answer instead of a reset connection.
void drain(const ContentReader& reader) {
  std::size_t seen = 0;
  reader([&](const char*, std::size_t n) {
    seen += n;
    return seen <= k_drain_limit;
  });
}

// A control character or invalid UTF-8 would make a tag, label or name unprintable or ambiguous.
bool printable_text(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::string percent_encode(std::string_view text) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(k_hex[c >> 4]);
      out.push_back(k_hex[c & 0x0f]);
    }
  }
  return out;
}

Result<std::string> form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      if (i + 2 >= text.size()) return fail("malformed form encoding");
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return fail("malformed form encoding");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The `label` of a form-urlencoded body.
Result<std::string> form_label(std::string_view body) {
  std::optional<std::string> label;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    CVK_TRY_ASSIGN(std::string key, form_decode(pair.substr(0, eq)));
    CVK_TRY_ASSIGN(std::string value,
                   form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1)));
    if (key != "label") continue;
    if (label) return fail("label given twice");
    label = std::move(value);
  }
  if (!label || label->empty()) return fail("missing label");
  if (label->size() > k_max_label_bytes || !printable_text(*label))
    return fail("label must be at most 256 bytes of printable UTF-8");
  return *label;
}

// The tag set of a request: every `tags` query parameter, sorted and without duplicates.
Result<std::vector<std::string>> tags_of(const Request& req) {
  std::vector<std::string> tags;
  for (const auto& [key, value] : req.params) {
    if (key != "tags") return fail("unknown query parameter " + debug_quoted(key));
    if (value.empty()) return fail("empty tag");
    if (value.size() > k_max_tag_bytes || !printable_text(value))
      return fail("tags must be at most 256 bytes of printable UTF-8");
    tags.push_back(value);
  }
  if (tags.size() > k_max_tags) return fail("too many tags");
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  return tags;
}

std::optional<std::string> bad_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return "invalid file name";
  if (name.size() > 255) return "file name longer than 255 bytes";
  if (name.find('/') != std::string_view::npos || !printable_text(name))
    return "file name must be printable UTF-8 without \"/\"";
  return std::nullopt;
}

std::string log_safe(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// How a streamed body ended, and the answer when it was refused.
struct Refusal {
  int status = 0;
  std::string reason;
  void set(int s, std::string r) {
    if (status == 0) {
      status = s;
      reason = std::move(r);
    }
  }
};

// Run a multipart body through `on_part`/`on_data`; false (with `refusal` set) when it was refused,
// malformed or cut short.
bool read_multipart(const Request& req, const ContentReader& reader, Refusal& refusal, MultipartParser::OnPart on_part,
                    MultipartParser::OnData on_data) {
  auto boundary = MultipartParser::boundary_of(req.get_header_value(k_saved_content_type));
  if (!boundary) {
    drain(reader);
    refusal.set(400, boundary.error().message());
    return false;
  }
  MultipartParser parser(*boundary, std::move(on_part), std::move(on_data));
  // After a refusal the rest of the body is still read (up to a limit) and thrown away, so that the
  // connection is left at the start of the next request.
  bool refused = false;
  std::size_t drained = 0;
  bool ok = reader([&](const char* data, std::size_t n) {
    if (!refused && !parser.feed(std::string_view(data, n)))
      refused = true;
    else if (refused)
      drained += n;
    return drained <= k_drain_limit;
  });
  if (!parser.error().empty()) refusal.set(400, parser.error());
  if (!ok || refused) {
    refusal.set(400, "request body incomplete or unreadable");
    return false;
  }
  if (!parser.complete()) {
    refusal.set(400, "multipart body ends before its closing boundary");
    return false;
  }
  return refusal.status == 0;
}

// Read a whole body of at most `limit` bytes.
bool read_small_body(const ContentReader& reader, std::size_t limit, std::string& body, Refusal& refusal) {
  std::size_t drained = 0;
  bool ok = reader([&](const char* data, std::size_t n) {
    if (refusal.status == 0 && body.size() + n > limit)
      refusal.set(413, "request body larger than " + std::to_string(limit) + " bytes");
    if (refusal.status != 0) {
      drained += n;
      return drained <= k_drain_limit;
    }
    body.append(data, n);
    return true;
  });
  if (!ok) refusal.set(400, "request body incomplete or unreadable");
  return ok && refusal.status == 0;
}

} // namespace

void Endpoints::install(httplib::Server& server) {
  // Bodies are read only by the endpoints that take one, each with its own limit, and only after the
  // request passed this guard: the library would otherwise read any other body whole into memory.
  server.set_pre_routing_handler([](const Request& creq, Response& res) {
    bool has_body = creq.has_header("Transfer-Encoding") ||
                    (creq.has_header("Content-Length") && creq.get_header_value("Content-Length") != "0");
    bool body_route = creq.method == "POST" && std::find(std::begin(k_body_routes), std::end(k_body_routes),
                                                         creq.path) != std::end(k_body_routes);
    if (has_body && !body_route) {
      res.set_header("Connection", "close");
      refuse(res, creq.method == "POST" ? 404 : 400, "this endpoint takes no request body");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (body_route) {
      // The request object is the server's own, not a constant, so it may be changed here.
      auto& req = const_cast<Request&>(creq);
      // A request without Content-Length or Transfer-Encoding has no body, but the library would read
      // one until the client hangs up (cvk asks for a new key pair that way).
      if (!has_body && !creq.has_header("Content-Length")) req.headers.emplace("Content-Length", "0");
      // The library reads multipart bodies itself when it sees their type, holding part headers without
      // a limit; the endpoints read them with their own streaming reader instead.
      std::string type = req.get_header_value("Content-Type");
      req.headers.erase("Content-Type");
      req.headers.erase(k_saved_content_type);
      req.headers.emplace(k_saved_content_type, type);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.set_error_handler([](const Request&, Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 404)
      refuse(res, 404, "no such endpoint");
    else if (res.status == 413)
      refuse(res, 413, "request body too large");
    else if (res.status >= 400)
      refuse(res, res.status, "bad request");
  });

  server.set_exception_handler(
      [](const Request&, Response& res, std::exception_ptr) { refuse(res, 500, "internal error"); });

  auto authorized = [this](const Request& req, Response& res) {
    std::string value = req.get_header_value("Authorization");
    const char* reason = nullptr;
    if (value.empty())
      reason = "missing bearer token";
    else if (!iequals_prefix(value, "Bearer "))
      reason = "Authorization is not a bearer token";
    else if (!constant_time_equal(std::string_view(value).substr(7), m_token))
      reason = "invalid token";
    if (reason == nullptr) return true;
    res.set_header("WWW-Authenticate", "Bearer");
    refuse(res, 401, reason);
    return false;
  };

  server.Post("/ota_files", [this, authorized](const Request& req, Response& res, const ContentReader& reader) {
    if (!authorized(req, res)) return drain(reader);
    auto tags = tags_of(req);
    if (!tags) {
      drain(reader);
      return refuse(res, 400, tags.error().message());
    }
    Refusal refusal;
    std::optional<IncomingFile> upload;
    std::string name;
    std::uint64_t size = 0;
    bool ok = read_multipart(
        req, reader, refusal,
        [&](const PartHeader& part) {
          if (part.name != "file") {
            refusal.set(400, "unexpected field " + debug_quoted(part.name) + ", expected \"file\"");
            return false;
          }
          if (upload) {
            refusal.set(400, "more than one \"file\" part");
            return false;
          }
          name = part.filename.value_or("file");
          if (auto bad = bad_file_name(name)) {
            refusal.set(400, *bad);
            return false;
          }
          auto started = m_store.begin_upload();
          if (!started) {
            refusal.set(500, "cannot store the upload");
            return false;
          }
          upload.emplace(std::move(*started));
          return true;
        },
        [&](std::string_view data) {
          size += data.size();
          if (size > m_limits.max_upload) {
            refusal.set(413, "payload larger than " + std::to_string(m_limits.max_upload) + " bytes");
            return false;
          }
          if (auto w = upload->write(data); !w) {
            refusal.set(507, "cannot store the upload: " + w.error().message());
            return false;
          }
          return true;
        });
    if (!ok) return refuse(res, refusal.status, refusal.reason);
    if (!upload) return refuse(res, 400, "missing \"file\" part");
    auto id = m_store.commit_upload(*upload, name);
    if (!id) return refuse(res, 500, "cannot store the upload");
    reply_json(res, "{\"url\":" + json_quote(m_base_url + "/files/" + *id + "/" + percent_encode(name)) + "}");
  });

  server.Get(R"(/files/([0-9a-f]{32})/([^/]+))", [this](const Request& req, Response& res) {
    std::string name = req.matches[2];
    if (bad_file_name(name)) return refuse(res, 404, "no such file");
    auto path = m_store.payload_path(req.matches[1].str(), name);
    if (!path) return refuse(res, 404, "no such file");
    auto opened = open_file(*path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (!opened || ::fstat(opened->get(), &st) != 0) return refuse(res, 500, "cannot read the file");
    auto fd = std::make_shared<Fd>(std::move(*opened));
    res.set_content_provider(static_cast<std::size_t>(st.st_size), "application/octet-stream",
                             [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::array<char, 64 * 1024> buffer;
                               ssize_t n = ::pread(fd->get(), buffer.data(), std::min(length, buffer.size()),
                                                   static_cast<off_t>(offset));
                               if (n <= 0) return false;
                               return sink.write(buffer.data(), static_cast<std::size_t>(n));
                             });
  });

  server.Post("/releases", [this, authorized](const Request& req, Response& res, const ContentReader& reader) {
    if (!authorized(req, res)) return drain(reader);
    auto tags = tags_of(req);
    if (!tags) {
      drain(reader);
      return refuse(res, 400, tags.error().message());
    }
    Refusal refusal;
    std::optional<std::string> release, backup;
    std::optional<std::string>* current = nullptr;
    bool ok = read_multipart(
        req, reader, refusal,
        [&](const PartHeader& part) {
          if (part.name == "release_manifest")
            current = &release;
          else if (part.name == "backup_manifest")
            current = &backup;
          else {
            refusal.set(400, "unexpected field " + debug_quoted(part.name) +
                                 ", expected \"release_manifest\" or \"backup_manifest\"");
            return false;
          }
          if (*current) {
            refusal.set(400, "field " + debug_quoted(part.name) + " given twice");
            return false;
          }
          current->emplace();
          return true;
        },
        [&](std::string_view data) {
          if ((*current)->size() + data.size() > m_limits.max_manifest) {
            refusal.set(413, "manifest larger than " + std::to_string(m_limits.max_manifest) + " bytes");
            return false;
          }
          (*current)->append(data);
          return true;
        });
    if (!ok) return refuse(res, refusal.status, refusal.reason);
    if (!release) return refuse(res, 400, "missing \"release_manifest\" part");
    for (auto [field, text] : {std::pair{"release_manifest", &release}, std::pair{"backup_manifest", &backup}}) {
      if (!*text) continue;
      auto parsed = manifest::manifest_from_json(**text);
      if (!parsed) return refuse(res, 400, std::string(field) + " is not a manifest: " + parsed.error().message());
    }
    if (auto stored = m_store.add_release(*tags, *release, backup); !stored)
      return refuse(res, 500, "cannot store the release");
    reply_json(res, "{\"status\":\"ok\"}");
  });

  server.Get("/releases/latest_manifest", [this, authorized](const Request& req, Response& res) {
    if (!authorized(req, res)) return;
    auto tags = tags_of(req);
    if (!tags) return refuse(res, 400, tags.error().message());
    auto latest = m_store.latest_manifest(*tags);
    if (!latest) return refuse(res, 500, "cannot read the release");
    if (!*latest) return refuse(res, 404, "no release for these tags");
    res.status = 200;
    res.set_content(std::move(**latest), "application/json");
  });

  server.Get("/tokens/ota_signing_pubkey", [this, authorized](const Request& req, Response& res) {
    if (!authorized(req, res)) return;
    auto key = m_store.signing_public_key();
    if (!key) return refuse(res, 500, "cannot read the signing key");
    res.status = 200;
    res.set_content(key->value_or(""), "text/plain");
  });

  server.Post("/tokens/ota_signing_pubkey",
              [this, authorized](const Request& req, Response& res, const ContentReader& reader) {
                drain(reader);
                if (!authorized(req, res)) return;
                auto created = m_store.ensure_signing_key();
                if (!created) return refuse(res, 500, "cannot create the signing key");
                auto key = m_store.signing_public_key();
                if (!key || !*key) return refuse(res, 500, "cannot read the signing key");
                res.status = 200;
                res.set_content(**key, "text/plain");
              });

  server.Post("/tokens/ota_sign", [this, authorized](const Request& req, Response& res, const ContentReader& reader) {
    if (!authorized(req, res)) return drain(reader);
    Refusal refusal;
    std::string body;
    if (!read_small_body(reader, m_limits.max_manifest, body, refusal))
      return refuse(res, refusal.status, refusal.reason);
    auto signature = m_store.sign(body);
    if (!signature) return refuse(res, 500, "cannot sign");
    if (!*signature) return refuse(res, 409, "no signing key yet: POST /tokens/ota_signing_pubkey first");
    reply_json(res, "{\"signature\":" + json_quote(**signature) + "}");
  });

  server.Post("/device_enrollment_tokens",
              [this, authorized](const Request& req, Response& res, const ContentReader& reader) {
                if (!authorized(req, res)) return drain(reader);
                Refusal refusal;
                std::optional<std::string> name;
                std::string ignored;
                std::string* current = nullptr;
                bool ok = read_multipart(
                    req, reader, refusal,
                    [&](const PartHeader& part) {
                      if (part.name != "name") {
                        current = &ignored;
                        return true;
                      }
                      if (name) {
                        refusal.set(400, "field \"name\" given twice");
                        return false;
                      }
                      current = &name.emplace();
                      return true;
                    },
                    [&](std::string_view data) {
                      if (current->size() + data.size() > k_max_name_bytes) {
                        refusal.set(413, "form field larger than 1024 bytes");
                        return false;
                      }
                      current->append(data);
                      return true;
                    });
                if (!ok) return refuse(res, refusal.status, refusal.reason);
                if (!name || name->empty()) return refuse(res, 400, "missing \"name\" field");
                if (!printable_text(*name)) return refuse(res, 400, "name must be printable UTF-8");
                auto token = m_store.create_enrollment_token(*name);
                if (!token) return refuse(res, 500, "cannot store the enrollment token");
                reply_json(res, "{\"key\":" + json_quote(*token) + "}");
              });

  server.Post("/devices", [this, authorized](const Request& req, Response& res, const ContentReader& reader) {
    if (!authorized(req, res)) return drain(reader);
    if (!iequals_prefix(req.get_header_value(k_saved_content_type), "application/x-www-form-urlencoded")) {
      drain(reader);
      return refuse(res, 415, "expected an application/x-www-form-urlencoded body");
    }
    Refusal refusal;
    std::string body;
    if (!read_small_body(reader, m_limits.max_small_body, body, refusal))
      return refuse(res, refusal.status, refusal.reason);
    auto label = form_label(body);
    if (!label) return refuse(res, 400, label.error().message());
    auto reg = m_store.register_device(*label);
    if (!reg) return refuse(res, 500, "cannot register the device");
    reply_json(res, "{\"id\":" + json_quote(reg->id) + ",\"device_token\":" + json_quote(reg->device_token) +
                        ",\"device_certificate_pem\":" + json_quote(reg->certificate_pem) +
                        ",\"device_private_key_pem\":" + json_quote(reg->private_key_pem) + "}");
  });
}

void log_requests(httplib::Server& server) {
  server.set_logger([](const Request& req, const Response& res) {
    std::fprintf(stderr, "%s %s %d\n", log_safe(req.method).c_str(), log_safe(req.path).c_str(), res.status);
  });
}

} // namespace cvk::devserver
