/*
 * Turns JSON text into manifests, string records and key lists in one forward pass over a Cursor.
 * The record objects go through read_record, which matches keys against a FieldSpec table and
 * calls back with the position of the matched key, so a caller's switch must follow the order of
 * its table. The value readers peek at the next byte to choose between a value, a null and a type
 * error before consuming it. Failures travel up as a ReadError with a byte offset, and the outer
 * functions turn that into line and column while the cursor still exists. For streams,
 * CheckedSource sits between cursor and source and checks the bytes for UTF-8 as they are pulled
 * through.
 */
#include "manifest/json_reader.hpp"
#include "manifest/manifest.hpp"
#include "manifest/status_names.hpp"
#include "util/text.hpp"

#include <limits>
#include <span>

namespace cvk::manifest {

namespace {

using json::Cursor;
using json::ReadError;
using json::ReadResult;
using json::ReadStatus;

// One row of a record's table; its position in the table is the index that read_record hands to
// `read_field`.
struct FieldSpec {
  // Only a view: the characters must outlive the call to read_record.
  std::string_view key;
  bool required;
};

std::unexpected<ReadError> failure(ReadError error) { return std::unexpected(std::move(error)); }

// Lets a switch case read and store a member in one expression. On failure `target` keeps what it
// held and the error passes on with its offset.
template <typename T, typename U> ReadStatus assign(T& target, ReadResult<U> value) {
  if (!value) return failure(std::move(value).error());
  target = std::move(*value);
  return {};
}

// Read one record object. `read_field(index)` reads the value of the member `fields[index]`; members of
// other names are skipped with their whole value. A repeated member fails once its key is read; a missing
// required one fails after the closing brace, naming the first missing in `fields` order.
template <typename ReadField>
ReadStatus read_record(Cursor& cursor, std::string_view record, std::span<const FieldSpec> fields,
                       ReadField&& read_field) {
  auto next = cursor.peek_token();
  if (!next) return failure(cursor.error_peek("EOF while parsing a value"));
  // Nothing of the array has been consumed, so the position is the one just before its bracket.
  if (*next == '[') return failure(cursor.error_here("invalid type: sequence, expected " + std::string(record)));
  if (*next != '{') return failure(cursor.invalid_type(record));
  // Consumes the opening brace and counts the nesting level; the closing brace is consumed by the
  // next_key call that returns false.
  CVK_TRY(cursor.enter());

  // One bit a field (records have a handful), so that reading a long list of entries does not allocate.
  std::vector<bool> many_seen(fields.size() > 64 ? fields.size() : 0, false);
  std::uint64_t seen_bits = 0;
  // The bit form is used only for up to 64 fields, since shifting a 64-bit value by 64 or more is
  // undefined.
  auto seen = [&](std::size_t i) { return fields.size() > 64 ? bool(many_seen[i]) : ((seen_bits >> i) & 1) != 0; };
  auto mark = [&](std::size_t i) {
    if (fields.size() > 64) {
      many_seen[i] = true;
    } else {
      // The one must be 64 bits wide, as a plain int could not be shifted to the higher positions.
      // With seen_bits at binary 0001 and i = 3 the result is 1001.
      seen_bits |= std::uint64_t{1} << i;
    }
  };
  // Has to start as true for every object: next_key takes it by reference to tell the first member
  // from the later ones.
  bool first = true;
  for (;;) {
    CVK_TRY_ASSIGN(bool more, cursor.next_key(first));
    if (!more) break;
    CVK_TRY_ASSIGN(std::string key, cursor.read_string());
    std::size_t index = 0;
    while (index < fields.size() && fields[index].key != key)
      ++index;
    // Unknown keys are not marked as seen, so repeating one is accepted, but their values must
    // still be well-formed JSON to be skipped.
    if (index == fields.size()) {
      CVK_TRY(cursor.read_colon());
      CVK_TRY(cursor.skip_value());
      continue;
    }
    if (seen(index)) {
      // The repeated key is reported where the reader stands after it: past any white space, and past the
      // closing brace when that follows at once.
      if (cursor.peek_token() == '}') cursor.bump();
      return failure(cursor.error_here("duplicate field `" + key + "`"));
    }
    // Presence depends on the key alone: an optional member given as null counts as seen, and
    // giving it again fails as a duplicate.
    mark(index);
    CVK_TRY(cursor.read_colon());
    CVK_TRY(read_field(index));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen(i)) {
      return failure(cursor.error_here("missing field `" + std::string(fields[i].key) + "`"));
    }
  }
  return {};
}

// Consume a null at the next byte; false (nothing consumed) when the next byte starts something else.
ReadResult<bool> read_null(Cursor& cursor) {
  // At the end of the text the peek is empty and also differs from 'n', so the result is false and
  // the reader called next reports the EOF.
  if (cursor.peek_token() != 'n') return false;
  cursor.bump();
  CVK_TRY(cursor.read_literal("ull"));
  return true;
}

// `expected` changes only the wording of the type error, so that paths can ask for a "path
// string".
ReadResult<std::string> read_text(Cursor& cursor, std::string_view expected = "a string") {
  auto next = cursor.peek_token();
  if (!next) return failure(cursor.error_peek("EOF while parsing a value"));
  if (*next != '"') return failure(cursor.invalid_type(expected));
  cursor.bump();
  return cursor.read_string();
}

// A null gives no value, while an empty string gives a value that is empty; the two stay distinct.
ReadResult<std::optional<std::string>> read_optional_text(Cursor& cursor, std::string_view expected = "a string") {
  CVK_TRY_ASSIGN(bool null, read_null(cursor));
  if (null) return std::nullopt;
  return read_text(cursor, expected);
}

ReadResult<std::uint32_t> read_u32(Cursor& cursor) {
  auto next = cursor.peek_token();
  if (!next) return failure(cursor.error_peek("EOF while parsing a value"));
  // read_number may only be called at a minus sign or a digit, so other bytes are turned into a
  // type error first.
  if (*next != '-' && !(*next >= '0' && *next <= '9')) return failure(cursor.invalid_type("u32"));
  CVK_TRY_ASSIGN(json::Number number, cursor.read_number());
  switch (number.kind) {
  case json::Number::Kind::unsigned_integer:
    // 4294967295 is the largest value accepted; 4294967296 falls through to the "invalid value"
    // message below.
    if (number.unsigned_value <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(number.unsigned_value);
    }
    [[fallthrough]];
  case json::Number::Kind::negative_integer:
    return failure(cursor.error_here("invalid value: " + json::describe_number(number) + ", expected u32"));
  // A number classified as floating is the wrong type rather than out of range, even when it is
  // whole: 1.0 is refused.
  case json::Number::Kind::floating:
    break;
  }
  return failure(cursor.error_here("invalid type: " + json::describe_number(number) + ", expected u32"));
}

std::string unknown_status_message(std::string_view name) {
  std::string message = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < k_status_names.size(); ++i) {
    if (i > 0) message += ", ";
    message += "`" + std::string(k_status_names[i]) + "`";
  }
  return message;
}

ReadResult<std::optional<UpdateStatus>> read_status(Cursor& cursor) {
  CVK_TRY_ASSIGN(bool null, read_null(cursor));
  if (null) return std::nullopt;
  auto next = cursor.peek_token();
  if (!next) return failure(cursor.error_peek("EOF while parsing a value"));
  // A status that is neither null nor a string, such as 5, gets this general message instead of
  // the type error the other members give.
  if (*next != '"') return failure(cursor.error_peek("expected value"));
  cursor.bump();
  CVK_TRY_ASSIGN(std::string name, cursor.read_string());
  if (auto status = status_from_name(name)) return status;
  // The name has been consumed with its closing quote, so the position lies after it.
  return failure(cursor.error_here(unknown_status_message(name)));
}

// The order is tied to the case numbers in read_rootfs. Its default case stands for index 4, so a
// row added at the end without a new case would be stored as post_install.
constexpr FieldSpec k_rootfs_fields[] = {
    {"name", true}, {"download_location", true}, {"hash", true}, {"pre_install", false}, {"post_install", false},
};

ReadResult<RootfsEntry> read_rootfs(Cursor& cursor) {
  RootfsEntry entry;
  CVK_TRY(read_record(cursor, "struct RootfsEntry", k_rootfs_fields, [&](std::size_t field) -> ReadStatus {
    switch (field) {
    case 0:
      return assign(entry.name, read_text(cursor));
    case 1:
      return assign(entry.download_location, read_text(cursor));
    case 2:
      return assign(entry.hash, read_text(cursor));
    case 3:
      return assign(entry.pre_install, read_optional_text(cursor));
    default:
      return assign(entry.post_install, read_optional_text(cursor));
    }
  }));
  return entry;
}

// The order is tied to the case numbers in read_file_entry, where the default case stands for
// file_type at index 6.
constexpr FieldSpec k_file_fields[] = {
    {"name", true},         {"install_location", true}, {"download_location", true}, {"hash", true},
    {"pre_install", false}, {"post_install", false},    {"file_type", false},
};

// The texts of the file entry being read, kept from one entry to the next so that reading a long list does not
// allocate for every entry.
struct FileEntryTexts {
  std::string name;
  std::string install_location;
  std::string download_location;
  std::string hash;
  std::string pre_install;
  std::string post_install;
  std::string file_type;
  // Whether the optional texts belong to the current entry. When a flag is false its string may
  // still hold the text of an earlier entry and must not be used.
  bool has_pre_install = false;
  bool has_post_install = false;
  bool has_file_type = false;

  // The result borrows the strings of this object, so it must be used before the next entry is
  // read into them.
  EntryView view() const {
    // `text` is taken by reference so that the view points at the member; a by-value parameter
    // would leave it dangling.
    auto optional = [](bool present, const std::string& text) {
      return present ? std::optional<std::string_view>(text) : std::nullopt;
    };
    const std::optional<std::string_view> type = optional(has_file_type, file_type);
    return EntryView{file_entry_kind(type),
                     name,
                     install_location,
                     download_location,
                     hash,
                     optional(has_pre_install, pre_install),
                     optional(has_post_install, post_install),
                     type};
  }
};

// The counterpart of read_text that reuses the storage of `out`. On a type error `out` is left as
// it was.
ReadStatus read_text_into(Cursor& cursor, std::string& out, std::string_view expected = "a string") {
  auto next = cursor.peek_token();
  if (!next) return failure(cursor.error_peek("EOF while parsing a value"));
  if (*next != '"') return failure(cursor.invalid_type(expected));
  cursor.bump();
  return cursor.read_string_into(out);
}

ReadStatus read_optional_text_into(Cursor& cursor, std::string& out, bool& present) {
  CVK_TRY_ASSIGN(bool null, read_null(cursor));
  // Set before the text is read, and on null `out` is not cleared, so callers must look at
  // `present` first.
  present = !null;
  if (null) return {};
  return read_text_into(cursor, out);
}

ReadStatus read_file_entry(Cursor& cursor, FileEntryTexts& entry) {
  // Needed because `entry` is reused and absent members trigger no callback. If one entry has a
  // pre_install and the next omits it, the second would otherwise take over the text of the first.
  // The required strings need no reset, as read_record fails when one is missing.
  entry.has_pre_install = entry.has_post_install = entry.has_file_type = false;
  return read_record(cursor, "struct FileEntry", k_file_fields, [&](std::size_t field) -> ReadStatus {
    switch (field) {
    case 0:
      return read_text_into(cursor, entry.name);
    case 1:
      return read_text_into(cursor, entry.install_location, "path string");
    case 2:
      return read_text_into(cursor, entry.download_location);
    case 3:
      return read_text_into(cursor, entry.hash);
    case 4:
      return read_optional_text_into(cursor, entry.pre_install, entry.has_pre_install);
    case 5:
      return read_optional_text_into(cursor, entry.post_install, entry.has_post_install);
    default:
      return read_optional_text_into(cursor, entry.file_type, entry.has_file_type);
    }
  });
}

ReadResult<FileEntries> read_files(Cursor& cursor) {
  auto next = cursor.peek_token();
  if (!next) return failure(cursor.error_peek("EOF while parsing a value"));
  if (*next != '[') return failure(cursor.invalid_type("a sequence"));
  CVK_TRY(cursor.enter());
  FileEntries files;
  FileEntryTexts entry;
  bool first = true;
  for (;;) {
    CVK_TRY_ASSIGN(bool more, cursor.next_element(first));
    if (!more) return files;
    CVK_TRY(read_file_entry(cursor, entry));
    // Reached only for an entry that was read completely. The views passed here point into
    // `entry`, which the next round overwrites.
    files.append(entry.view());
  }
}

ReadResult<std::optional<RootfsEntry>> read_optional_rootfs(Cursor& cursor) {
  CVK_TRY_ASSIGN(bool null, read_null(cursor));
  if (null) return std::nullopt;
  return read_rootfs(cursor);
}

// An empty string gives a path that is present but empty, unlike null.
ReadResult<std::optional<std::filesystem::path>> read_optional_path(Cursor& cursor) {
  CVK_TRY_ASSIGN(std::optional<std::string> text, read_optional_text(cursor, "path string"));
  if (!text) return std::nullopt;
  return std::filesystem::path(std::move(*text));
}

// The order is tied to the case numbers in read_manifest_info and also decides which missing
// member is named: an empty object fails on `id`, since `comment` before it is optional.
constexpr FieldSpec k_manifest_fields[] = {
    {"comment", false},     {"id", true},        {"ts", true},           {"version", true},
    {"name", true},         {"signature", true}, {"pre_install", false}, {"post_install", false},
    {"post_reboot", false}, {"rootfs", false},   {"files", true},        {"status", false},
    {"path", false},
};

// Members may come in any order in the text. Optional ones that are absent keep the defaults of
// ManifestInfo.
ReadResult<ManifestInfo> read_manifest_info(Cursor& cursor) {
  ManifestInfo manifest;
  CVK_TRY(read_record(cursor, "struct ManifestInfo", k_manifest_fields, [&](std::size_t field) -> ReadStatus {
    switch (field) {
    case 0:
      return assign(manifest.comment, read_optional_text(cursor));
    case 1:
      return assign(manifest.id, read_text(cursor));
    case 2:
      return assign(manifest.ts, read_text(cursor));
    case 3:
      return assign(manifest.version, read_u32(cursor));
    case 4:
      return assign(manifest.name, read_text(cursor));
    case 5:
      return assign(manifest.signature, read_text(cursor));
    case 6:
      return assign(manifest.pre_install, read_optional_text(cursor));
    case 7:
      return assign(manifest.post_install, read_optional_text(cursor));
    case 8:
      return assign(manifest.post_reboot, read_optional_text(cursor));
    case 9:
      return assign(manifest.rootfs, read_optional_rootfs(cursor));
    case 10:
      return assign(manifest.files, read_files(cursor));
    case 11:
      return assign(manifest.status, read_status(cursor));
    default:
      return assign(manifest.path, read_optional_path(cursor));
    }
  }));
  return manifest;
}

} // namespace

namespace {

Result<ManifestInfo> read_whole_manifest(Cursor& cursor) {
  auto manifest = read_manifest_info(cursor);
  if (manifest) {
    // Trailing characters are looked for only after a good manifest, so that an earlier reading
    // error is not replaced by a later one.
    if (auto end = cursor.finish(); !end) manifest = failure(end.error());
  }
  // A source that fails reads as a text that ends there; its own error is the one to report.
  if (cursor.source_failure()) return fail(*cursor.source_failure());
  // The position has to be worked out here, because it needs the cursor, which ends with the
  // calling function.
  if (!manifest) return fail(cursor.located(manifest.error()));
  return std::move(*manifest);
}

} // namespace

Result<ManifestInfo> manifest_from_json(std::string_view text) {
  Cursor cursor(text);
  return read_whole_manifest(cursor);
}

Result<ManifestInfo> manifest_from_json(ByteSource& source) {
  Cursor cursor(source);
  return read_whole_manifest(cursor);
}

namespace {

// The bytes of a source, checked for UTF-8 as they pass; a failure to read is kept, to be told apart from what the
// reader makes of a text that ends short.
class CheckedSource final : public ByteSource {
public:
  explicit CheckedSource(ByteSource& source) : m_source(source) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    auto got = m_source.read(buffer, size);
    if (!got) {
      // Kept as well as returned, because the reader's caller sees only a Result and cannot tell a
      // failed source from bad text.
      m_failure = got.error();
      return got;
    }
    // Only the bytes just delivered are checked; the rest of the buffer holds nothing from this
    // read.
    m_check.add(std::string_view(buffer, *got));
    return got;
  }

  // Read what the reader left, so that all of the source is checked.
  void drain() {
    char buffer[16 * 1024];
    while (!m_failure) {
      // Goes through this class's own read, so that the bytes are checked and a failure is kept;
      // the contents are then dropped.
      auto got = read(buffer, sizeof buffer);
      if (!got || *got == 0) break;
    }
  }

  const std::optional<Error>& failure() const { return m_failure; }
  // Covers only the bytes that have passed so far, so it speaks for the whole source only after
  // drain.
  bool valid_utf8() const { return m_check.valid(); }

private:
  // Not owned: the source must outlive this object.
  ByteSource& m_source;
  Utf8Check m_check;
  std::optional<Error> m_failure;
};

} // namespace

Result<ManifestInfo> manifest_from_utf8_json(ByteSource& source) {
  CheckedSource checked(source);
  auto manifest = manifest_from_json(checked);
  // The reader may stop early at a syntax error, so the rest is read before judging. A syntax
  // error near the start followed by a malformed byte much later is therefore reported as invalid
  // UTF-8.
  checked.drain();
  if (checked.failure()) return fail(*checked.failure());
  if (!checked.valid_utf8()) return fail("stream did not contain valid UTF-8");
  return manifest;
}

Result<std::vector<std::string>> read_string_record(std::string_view text, std::string_view record_name,
                                                    const std::vector<std::string_view>& fields) {
  std::string record(record_name);
  // Accepts the name with or without the prefix: "RespEnrollment" and "struct RespEnrollment" give
  // the same error text.
  if (!record.starts_with("struct ")) record = "struct " + record;
  std::vector<FieldSpec> specs;
  specs.reserve(fields.size());
  // The names must differ from one another: read_record stops at the first match, so a second
  // equal name could not be filled.
  for (std::string_view field : fields)
    specs.push_back({field, true});

  Cursor cursor(text);
  // Sized up front so that the field index is also the slot of its value. All fields are required,
  // so on success every slot has been filled from the text.
  std::vector<std::string> values(fields.size());
  auto read = read_record(cursor, record, specs,
                          [&](std::size_t field) -> ReadStatus { return assign(values[field], read_text(cursor)); });
  if (!read) return fail(cursor.located(read.error()));
  if (auto end = cursor.finish(); !end) return fail(cursor.located(end.error()));
  return values;
}

Result<std::vector<std::string>> read_config_public_keys(std::string_view text) {
  static constexpr FieldSpec k_fields[] = {{"public_keys", true}};
  Cursor cursor(text);
  std::vector<std::string> keys;
  // The index is ignored because the table has a single row.
  auto read = read_record(cursor, "struct Config", k_fields, [&](std::size_t) -> ReadStatus {
    auto next = cursor.peek_token();
    if (!next) return failure(cursor.error_peek("EOF while parsing a value"));
    if (*next != '[') return failure(cursor.invalid_type("a sequence"));
    CVK_TRY(cursor.enter());
    bool first = true;
    for (;;) {
      CVK_TRY_ASSIGN(bool more, cursor.next_element(first));
      if (!more) break;
      // The slot is added before its text is read; if that fails, the whole list is discarded with
      // the error. A null element is a type error, while an empty list is accepted.
      CVK_TRY(assign(keys.emplace_back(), read_text(cursor)));
    }
    return {};
  });
  if (!read) return fail(cursor.located(read.error()));
  // Anything but white space after the closing brace makes the call fail, even though the keys
  // were read.
  if (auto end = cursor.finish(); !end) return fail(cursor.located(end.error()));
  return keys;
}

} // namespace cvk::manifest
