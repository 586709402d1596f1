#include "commands/verify.hpp"

#include "assets/inspect.hpp"
#include "assets/naming.hpp"
#include "assets/payload.hpp"
#include "backend/download.hpp"
#include "backend/download_url.hpp"
#include "backend/retrieval.hpp"
#include "commands/options.hpp"
#include "commands/output.hpp"
#include "commands/transfer_report.hpp"
#include "manifest/file.hpp"
#include "manifest/manifest.hpp"
#include "signing/local.hpp"
#include "signing/sign.hpp"
#include "signing/verify.hpp"
#include "signing/zephyr.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <functional>
#include <map>
#include <sys/stat.h>

namespace cvk::commands {

namespace {

namespace fs = std::filesystem;

// Where the keys that check the signature come from.
enum class KeySource {
  public_key, // --public-key (also the key that goes with the external method)
  config,     // the public keys of a device configuration file
  local_key,  // the local minisign key
  zephyr_key, // the Zephyr signing key
  backend,    // the key that the backend serves now
};

std::string key_source_name(KeySource source) {
  switch (source) {
  case KeySource::public_key:
    return "public-key";
  case KeySource::config:
    return "config";
  case KeySource::local_key:
    return "local-key";
  case KeySource::zephyr_key:
    return "zephyr-key";
  case KeySource::backend:
    return "backend";
  }
  return {};
}

// The outcome of the signature check, or why it could not be made.
struct SignatureResult {
  bool ok = false;
  bool checked = false; // a check ran (and `ok` says how it went); false when it could not be made
  // A failed check that devices would share: the key is one they hold (given, from their configuration, the
  // backend's for the remote method) or the signature names the key and does not hold, which no key mends.
  bool conclusive = false;
  std::string key_id;
  std::string algorithm;
  std::string result; // "ok", or what failed (with the key it was checked with)
  KeySource key_source = KeySource::public_key;
};

// The outcome of one payload's checks.
struct AssetResult {
  std::string name;
  std::string location;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> decoded_size;
  std::string result; // "ok", or what failed
  bool stale = false; // intact, but made before its asset changed: devices would take the old build
};

bool is_url(std::string_view location) {
  return starts_with_ignore_case(location, "http://") || starts_with_ignore_case(location, "https://");
}

// The last component of a local path or of a URL's path, as far as it names the payload.
std::string location_name(std::string_view location) {
  if (is_url(location)) {
    location = location.substr(0, location.find_first_of("?#"));
  }
  const std::size_t slash = location.rfind('/');
  return std::string(slash == std::string_view::npos ? location : location.substr(slash + 1));
}

// How a device decodes the payload of an entry: the archive of a tree, a compressed payload (named so by
// prepare), or whatever the payload's first bytes say.
assets::PayloadKind payload_kind(std::string_view location, bool archive) {
  if (archive) return assets::PayloadKind::archive;
  if (assets::is_compressed_payload(fs::path(location_name(location)))) return assets::PayloadKind::zstd;
  return assets::PayloadKind::automatic;
}

// One payload to check, as the manifest names it: views into its entry, which stays as it is meanwhile.
struct AssetCheck {
  std::string_view name;
  std::string_view location;
  std::string_view hash;
  bool archive = false;
};

AssetCheck asset_check(const manifest::EntryView& entry) {
  return AssetCheck{entry.name, entry.download_location, entry.hash, entry.kind == manifest::EntryKind::archive};
}

// The outcome of the checks of a payload that could be read whole.
AssetResult judged(const AssetCheck& asset, const assets::PayloadReport& report) {
  AssetResult result{std::string(asset.name), std::string(asset.location), report.size, std::nullopt, {}};
  if (report.sha256 != asset.hash) {
    result.result = "hash mismatch: expected " + std::string(asset.hash) + ", got " + report.sha256;
  } else if (!report.problem.empty()) {
    result.result = report.problem;
  } else {
    result.decoded_size = report.decoded_size;
    result.result = "ok";
  }
  return result;
}

AssetResult failed_asset(const AssetCheck& asset, std::string result) {
  return AssetResult{std::string(asset.name), std::string(asset.location), std::nullopt, std::nullopt,
                     std::move(result)};
}

// The bytes of a source, counted on a progress line as they are read.
class CountedSource final : public ByteSource {
public:
  CountedSource(ByteSource& source, TransferReport& progress) : m_source(source), m_progress(progress) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    auto got = m_source.read(buffer, size);
    if (got) m_progress.payload_bytes(static_cast<std::int64_t>(*got));
    return got;
  }

private:
  ByteSource& m_source;
  TransferReport& m_progress;
};

AssetResult check_local_asset(const AssetCheck& asset, TransferReport& progress) {
  const fs::path path(std::string(asset.location));
  struct stat info {};
  auto opened = open_regular_file(path, &info);
  if (!opened) return failed_asset(asset, "cannot be read: " + opened.error().message());
  FdSource file(std::move(*opened), path);
  CountedSource source(file, progress);
  auto report = assets::inspect_payload(source, payload_kind(asset.location, asset.archive),
                                        static_cast<std::uint64_t>(info.st_size));
  if (!report) return failed_asset(asset, "cannot be read: " + report.error().message());
  AssetResult result = judged(asset, *report);
  // Only an intact payload can be stale: a payload changed since prepare (its time changes with it) is
  // named as what devices would refuse, not blamed on its asset.
  if (result.result != "ok") return result;
  if (Status current = assets::check_payload_current(path, info); !current) {
    AssetResult stale = failed_asset(asset, current.error().message());
    stale.stale = true;
    return stale;
  }
  return result;
}

// Check every payload: local files where they are, download locations downloaded several at once as devices
// download them. `released`: the manifest is the one devices get, so every payload must be one they can
// download. `checked(i, result)` gets the results in any order.
Status check_assets(const backend::Session& session, const manifest::PayloadEntries& entries, bool released,
                    Reporter& lines, const std::function<void(std::size_t, AssetResult)>& checked) {
  std::vector<std::size_t> downloaded; // indices into `entries`
  std::vector<std::string> urls;
  std::vector<std::size_t> local;
  std::uint64_t local_bytes = 0; // for the progress line: what a file that cannot be read holds is counted as 0
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const AssetCheck asset = asset_check(entries[i]);
    if (released && !backend::is_download_url(asset.location)) {
      checked(i, failed_asset(asset, "not a download URL"));
    } else if (is_url(asset.location)) {
      downloaded.push_back(i);
      urls.emplace_back(asset.location);
    } else {
      local.push_back(i);
      struct stat info {};
      if (::stat(std::string(asset.location).c_str(), &info) == 0 && S_ISREG(info.st_mode))
        local_bytes += static_cast<std::uint64_t>(info.st_size);
    }
  }
  if (!local.empty()) {
    TransferReport checking("Checking", local_bytes, local.size(), lines);
    for (std::size_t i : local) {
      AssetResult result = check_local_asset(asset_check(entries[i]), checking);
      checking.make_way();
      checked(i, std::move(result));
      checking.item_done({});
    }
  }
  // Each download's reader fills its own report, on a thread of its own.
  std::vector<Result<assets::PayloadReport>> reports(urls.size(), fail("not checked"));
  TransferReport report("Downloading", 0, urls.size(), lines);
  auto consume = [&](std::size_t k, ByteSource& source) -> Status {
    const AssetCheck asset = asset_check(entries[downloaded[k]]);
    reports[k] = assets::inspect_payload(source, payload_kind(asset.location, asset.archive));
    if (!reports[k]) return fail(reports[k].error());
    return {};
  };
  auto finished = [&](std::size_t k, Status status) {
    const AssetCheck asset = asset_check(entries[downloaded[k]]);
    report.make_way();
    if (status) {
      checked(downloaded[k], judged(asset, *reports[k]));
    } else {
      checked(downloaded[k], failed_asset(asset, "cannot be downloaded: " + status.error().message()));
    }
    report.item_done({});
  };
  return backend::download_all(session, urls, consume, finished, &report);
}

// Where the keys come from, tried in order until one accepts the signature. `guessed`: verify chose them by the
// signature's form, and devices may not hold them.
struct KeyPlan {
  std::vector<KeySource> sources;
  bool guessed = false;
};

bool entry_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The one given, those of a device configuration file, or the key of the signing method. An ECDSA signature
// under the local method was not made by it: the Zephyr key (where its file is) and the backend's key (where
// there is a token) are tried, since a Zephyr release and a release of the forgotten remote method look alike.
KeyPlan key_plan(const arguments::Cli& options, const arguments::VerifyCmds& cmds,
                 const manifest::ManifestInfo& manifest) {
  if (options.public_key) return {{KeySource::public_key}};
  if (cmds.config) return {{KeySource::config}};
  if (options.signing_method == "remote") return {{KeySource::backend}};
  if (options.signing_method != "local") return {{KeySource::public_key}};
  if (!signing::is_ecdsa_signature_text(manifest.signature)) return {{KeySource::local_key}};
  KeyPlan plan{{}, true};
  const auto zephyr_key = signing::zephyr_key_path(options.secret_key);
  if (zephyr_key && entry_exists(*zephyr_key)) plan.sources.push_back(KeySource::zephyr_key);
  if (options.token) plan.sources.push_back(KeySource::backend);
  // Neither is there: the Zephyr key's error tells what is missing.
  if (plan.sources.empty()) plan.sources.push_back(KeySource::zephyr_key);
  return plan;
}

// The key of `source` as the failure line names it.
std::string key_description(KeySource source, const arguments::Cli& options, const arguments::VerifyCmds& cmds) {
  switch (source) {
  case KeySource::public_key:
    return "the key given with --public-key";
  case KeySource::config:
    return "the keys of the device configuration " + debug_quoted(lossy_path(cmds.config.value_or(fs::path())));
  case KeySource::local_key: {
    const auto path = signing::minisign_key_path(options.secret_key);
    return "the local minisign key" + (path ? " " + debug_quoted(lossy_path(*path)) : std::string());
  }
  case KeySource::zephyr_key: {
    const auto path = signing::zephyr_key_path(options.secret_key);
    return "the Zephyr key" + (path ? " " + debug_quoted(lossy_path(*path)) : std::string());
  }
  case KeySource::backend:
    return "the key the backend serves now";
  }
  return {};
}

// The public keys to check the signature with, from `source`.
Result<std::vector<std::string>> checking_keys(KeySource source, const arguments::Cli& options,
                                               const arguments::VerifyCmds& cmds, const backend::Session& session,
                                               Reporter& reporter) {
  if (source == KeySource::public_key && options.public_key) return std::vector<std::string>{*options.public_key};
  if (source == KeySource::config && cmds.config) {
    auto text = read_file(*cmds.config);
    // The system's error names the file.
    if (!text) return fail_wrapped("cannot read the device configuration", text.error());
    auto keys = manifest::read_config_public_keys(*text);
    if (!keys)
      return fail_wrapped("cannot read the device configuration " + debug_quoted(lossy_path(*cmds.config)),
                          keys.error());
    if (keys->empty())
      return fail("the device configuration " + debug_quoted(lossy_path(*cmds.config)) + " lists no public key");
    return keys;
  }
  if (source == KeySource::zephyr_key) {
    CVK_TRY_ASSIGN(std::string key, signing::make_zephyr_signer(options.secret_key, reporter)->existing_public_key());
    return std::vector<std::string>{std::move(key)};
  }
  // The backend's key is read with the remote method's settings, also when it is tried for the local one.
  signing::SigningSettings settings = signing_settings(options, session);
  if (source == KeySource::backend) settings.signing_method = "remote";
  CVK_TRY_ASSIGN(std::string key, signing::make_signer(settings, reporter)->existing_public_key());
  return std::vector<std::string>{std::move(key)};
}

SignatureResult check_signature(const arguments::Cli& options, const arguments::VerifyCmds& cmds,
                                const backend::Session& session, const manifest::ManifestInfo& manifest,
                                Reporter& reporter) {
  const KeyPlan plan = key_plan(options, cmds, manifest);
  SignatureResult result;
  result.key_source = plan.sources.front();
  // The canonical text of a large tree is tens of megabytes: it is written into each check as it is produced,
  // once measured to find out that it can be written at all.
  CountingSink measured;
  if (auto text = signing::write_canonical_manifest_text(manifest, measured); !text) {
    result.result = "cannot be checked: " + text.error().message();
    return result;
  }
  const auto text = [&manifest](ByteSink& sink) { return signing::write_canonical_manifest_text(manifest, sink); };
  std::string unchecked; // why no key of a source could check it, for when none could
  std::string refusals;  // what each key that checked it found, with the key named
  for (KeySource source : plan.sources) {
    auto keys = checking_keys(source, options, cmds, session, reporter);
    if (!keys) {
      if (unchecked.empty()) unchecked = "cannot be checked: " + error_chain_text(keys.error());
      continue;
    }
    // A device takes a signature that any of its keys accepts.
    std::optional<signing::SignatureCheck> first_refusal;
    for (const std::string& key : *keys) {
      auto check = signing::verify_signature(text, manifest.signature, key);
      if (!check) {
        if (unchecked.empty()) unchecked = "cannot be checked: " + check.error().message();
        continue;
      }
      if (check->valid) {
        return SignatureResult{true, true, false, check->key_id, check->algorithm, "ok", source};
      }
      if (!first_refusal) first_refusal = std::move(*check);
    }
    if (!first_refusal) continue;
    if (!result.checked) {
      result.checked = true;
      result.key_id = first_refusal->key_id;
      result.algorithm = first_refusal->algorithm;
      result.key_source = source;
    }
    const bool held = source == KeySource::public_key || source == KeySource::config ||
                      (source == KeySource::backend && !plan.guessed);
    result.conclusive = result.conclusive || held || first_refusal->names_key;
    if (!refusals.empty()) refusals += "; ";
    refusals += first_refusal->problem + " (checked with " + key_description(source, options, cmds) + ")";
  }
  result.result = result.checked ? refusals : unchecked;
  return result;
}

void optional_number(JsonEmitter& json, const std::optional<std::uint64_t>& value) {
  if (value) {
    json.number(*value);
  } else {
    json.null();
  }
}

void optional_text(JsonEmitter& json, const std::string& text) {
  if (text.empty()) {
    json.null();
  } else {
    emit_text(json, text);
  }
}

// The report's members: the manifest, the signature check and each payload's checks, whether all held, and the
// error the command fails with when they did not. Every text is made valid UTF-8 (a signature's algorithm and
// a download's error carry whatever bytes the backend sent), so the document stays valid JSON.
void report_members(JsonEmitter& json, const manifest::ManifestInfo& manifest, bool released,
                    const SignatureResult& signature, const std::vector<AssetResult>& assets,
                    const std::optional<Error>& failure) {
  json.key("id");
  emit_text(json, manifest.id);
  json.key("version");
  json.number(manifest.version);
  json.key("name");
  emit_text(json, manifest.name);
  json.key("source");
  json.string(released ? "released" : "local");
  json.key("signature");
  json.begin_object();
  json.key("result");
  emit_text(json, signature.result);
  json.key("key_id");
  optional_text(json, signature.key_id);
  json.key("algorithm");
  optional_text(json, signature.algorithm);
  json.key("key_source");
  json.string(key_source_name(signature.key_source));
  json.end_object();
  json.key("assets");
  json.begin_array();
  for (const AssetResult& a : assets) {
    json.begin_object();
    json.key("name");
    emit_text(json, a.name);
    json.key("location");
    emit_text(json, a.location);
    json.key("size");
    optional_number(json, a.size);
    json.key("decoded_size");
    optional_number(json, a.decoded_size);
    json.key("result");
    emit_text(json, a.result);
    json.end_object();
  }
  json.end_array();
  json.key("ok");
  json.boolean(!failure);
  if (failure) {
    json.key("error");
    emit_error(json, *failure);
  }
}

// Names, locations and results come from the manifest, the backend or a download host: shown escaped.
std::string asset_line(const AssetResult& a) {
  const std::string name = escape_controls(a.name);
  if (a.result != "ok") return name + ": " + escape_controls(a.result);
  std::string line = name + ": ok (" + escape_controls(a.location) + ", " + std::to_string(*a.size) + " bytes";
  if (a.decoded_size && *a.decoded_size != *a.size)
    line += ", decodes to " + std::to_string(*a.decoded_size) + " bytes";
  return line + ")";
}

} // namespace

Status verify(const arguments::Cli& options, const arguments::VerifyCmds& cmds) {
  CommandOutput out(cmds.json);
  const backend::Session session = backend_session(options, {cmds.retries, cmds.transfers});
  manifest::ManifestInfo manifest;
  if (cmds.released) {
    if (!options.token) return fail("no token defined");
    CVK_TRY_ASSIGN(manifest, backend::fetch_latest_manifest(session));
  } else {
    CVK_TRY_ASSIGN(manifest, manifest::read_manifest(options.manifest_path, out.lines()));
  }

  const SignatureResult signature = check_signature(options, cmds, session, manifest, out.lines());
  const bool ok_signature = signature.ok;
  std::string line = "signature: " + escape_controls(signature.result);
  if (ok_signature) {
    line += " (" + escape_controls(signature.algorithm) + " key " + escape_controls(signature.key_id) + ")";
  }
  out.lines().line(line);

  // Told in manifest order, each once every earlier payload is checked: a result waits only while an earlier
  // download is under way, and is kept for the JSON document alone, so that a tree of many files is checked in
  // memory that does not grow with it.
  std::vector<AssetResult> results;
  std::map<std::size_t, AssetResult> waiting;
  std::size_t checked = 0;
  std::size_t failed = 0;  // payloads
  std::size_t refused = 0; // payloads that devices would refuse
  const auto show = [&](AssetResult result) {
    ++checked;
    failed += result.result == "ok" ? 0 : 1;
    refused += result.result == "ok" || result.stale ? 0 : 1;
    out.lines().line(asset_line(result));
    if (out.json()) results.push_back(std::move(result));
  };
  CVK_TRY(check_assets(
      session, manifest::payload_entries(manifest), cmds.released, out.lines(), [&](std::size_t i, AssetResult result) {
        if (i != checked) {
          waiting.emplace(i, std::move(result));
          return;
        }
        show(std::move(result));
        for (auto next = waiting.begin(); next != waiting.end() && next->first == checked; next = waiting.erase(next))
          show(std::move(next->second));
      }));
  // Only a check that ran and failed, with a key devices hold or in a way no key mends, says that devices would
  // refuse the release; one that could not be made, or that failed with a key verify chose, says nothing of what
  // devices would do.
  const bool signature_failed = !ok_signature && signature.checked;
  const std::size_t checks = (signature.checked ? 1 : 0) + checked;
  const std::size_t failed_checks = failed + (signature_failed ? 1 : 0);
  const std::string refusal =
      (signature_failed && signature.conclusive) || refused > 0 ? "; devices would refuse this release" : "";
  // The backend that serves a release also serves this key, so the check shows that the two agree, not that
  // devices, which hold their own key, take the release.
  std::string key_note;
  if (signature_failed && !signature.conclusive) {
    key_note =
        " (the signature was checked with a key devices may not hold; --config checks it with the key devices hold)";
  } else if (signature.checked && signature.key_source == KeySource::backend) {
    key_note = " (the signature was checked with the key the backend serves now; --config checks it with the key "
               "devices hold)";
  }
  std::optional<Error> failure;
  if (ok_signature && failed == 0) {
    out.lines().line("verified: the signature and " + std::to_string(checked) +
                     (checked == 1 ? " payload hold" : " payloads hold") + key_note);
  } else if (!signature.checked) {
    std::string summary = "not verified: the signature could not be checked";
    if (failed == 0) {
      summary += "; " + std::to_string(checked) + (checked == 1 ? " payload holds" : " payloads hold");
    } else {
      summary +=
          ", and " + std::to_string(failed) + " of " + std::to_string(checks) + " payload checks failed" + refusal;
    }
    out.lines().line(summary);
    failure = Error("the release does not verify");
  } else {
    out.lines().line("not verified: " + std::to_string(failed_checks) + " of " + std::to_string(checks) +
                     " checks failed" + refusal + key_note);
    failure = Error("the release does not verify");
  }
  // The report is the document whether the checks held or not; a failure before the checks has none of its own.
  CVK_TRY(out.document(
      [&](JsonEmitter& json) { report_members(json, manifest, cmds.released, signature, results, failure); }));
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

} // namespace cvk::commands
