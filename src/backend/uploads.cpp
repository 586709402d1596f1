#include "backend/uploads.hpp"

#include "backend/client.hpp"
#include "backend/download_url.hpp"
#include "backend/endpoints.hpp"
#include "backend/transfers.hpp"
#include "manifest/manifest.hpp"
#include "manifest/released.hpp"
#include "util/text.hpp"

#include <map>

namespace cvk::backend {

namespace {

// The reply's `url`, which goes into the manifest that devices follow: it must be a download URL, as the URLs of a
// released manifest must (a later release refuses a current one that names a local path or a URL that parsers
// read differently, and a device would fetch something else than the manifest names).
Result<std::string> download_url_of(const std::string& reply) {
  CVK_TRY_ASSIGN(std::vector<std::string> fields,
                 manifest::read_string_record(reply, "struct RetPayloadBinPush", {"url"}));
  RetPayloadBinPush pushed{std::move(fields.at(0))};
  if (auto fault = download_url_fault(pushed.url)) {
    return fail("the backend names " + manifest::shown_location(pushed.url) + " as the payload's download URL, which " +
                *fault);
  }
  return std::move(pushed.url);
}

} // namespace

Result<std::string> upload_asset(const Session& session, const std::filesystem::path& file) {
  std::string url;
  // With one payload the callback sets `url` before a successful return; a failure leaves here
  // first.
  CVK_TRY(upload_assets(session, {PayloadUpload{file, std::nullopt}},
                        [&](std::size_t, std::string uploaded) { url = std::move(uploaded); }));
  return url;
}

Status upload_assets(const Session& session, const std::vector<PayloadUpload>& payloads,
                     const std::function<void(std::size_t, std::string)>& uploaded, TransferEvents* events) {
  return upload_assets(
      session, payloads.size(), [&](std::size_t i) { return payloads[i]; }, uploaded, events);
}

Status upload_assets(const Session& session, std::size_t count,
                     const std::function<PayloadUpload(std::size_t)>& payload,
                     const std::function<void(std::size_t, std::string)>& uploaded, TransferEvents* events) {
  if (count == 0) return {};
  CVK_TRY_ASSIGN(std::string_view token, token_of(session));
  const Request request = backend_post(token, with_tags(k_path_ota_files, session.tags));
  // Download URLs wait here until every earlier payload is up; they are handed on in order.
  std::vector<std::optional<std::string>> urls(count);
  std::size_t handed_on = 0;
  // The quoted paths of the uploads under way, which their failures name: with thousands of uploads, the client's
  // text alone ("<url>: status code 413") does not tell which payload it was.
  std::map<std::size_t, std::string> labels;
  auto make = [&](std::size_t i) -> Result<Transfer> {
    PayloadUpload made = payload(i);
    const std::string& label = labels[i] = debug_quoted(lossy_path(made.file));
    CVK_TRY_ASSIGN(const std::string& base_url, session.base_url);
    MultipartBody body{{MultipartField{"file", std::move(made.file), std::nullopt, std::move(made.sha256)}}};
    return Transfer{base_url + request.path, request.method, request.headers, std::move(body),
                    Retry::when_safe,        label,          nullptr};
  };
  auto reply_url = [&](Result<Response> result) -> Result<std::string> {
    CVK_TRY_ASSIGN(Response response, std::move(result));
    CVK_TRY_ASSIGN(std::string text, multipart_reply_text(response));
    return download_url_of(text);
  };
  auto done = [&](std::size_t i, Result<Response> result) -> Status {
    auto url = reply_url(std::move(result));
    auto label = labels.extract(i);
    if (!url) {
      return fail_wrapped("cannot upload the payload " +
                              (label.empty() ? std::string("#") + std::to_string(i) : label.mapped()),
                          std::move(url).error());
    }
    urls[i] = std::move(*url);
    while (handed_on < urls.size() && urls[handed_on]) {
      uploaded(handed_on, std::move(*urls[handed_on]));
      ++handed_on;
    }
    return {};
  };
  return run_transfers(session, count, make, done, AfterFailure::stop, events);
}

Status upload_manifests(const Session& session, const ManifestUpload& manifest,
                        const std::optional<std::filesystem::path>& backup) {
  std::vector<MultipartField> files{MultipartField{"release_manifest", manifest.file, manifest.file_name}};
  if (backup) files.push_back(MultipartField{"backup_manifest", *backup});
  // Only success matters here; the content of the reply is dropped.
  CVK_TRY(post_multipart(session, k_path_releases, files));
  return {};
}

} // namespace cvk::backend
