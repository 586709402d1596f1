/*
 * Pins down the exact bytes the manifest writer produces and the values, messages and positions
 * the reader gives back. Small builders make manifests that go through the pretty and compact
 * writers and back through the reader, while a chunked source feeds the same texts in pieces and
 * must give the same results. Lines count from 1 and columns count bytes, with column 0 standing
 * for the point before a line's first byte. The last tests cover floating point texts and the
 * reader for flat records of strings, which reports positions in the same way.
 */
#include "manifest/json_reader.hpp"
#include "manifest/manifest.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvk::manifest {
namespace {

// The manifest of the documented example: one uncompressed, empty file and a post-install script.
ManifestInfo example_manifest() {
  // The id, version and signature are left at their defaults on purpose: the expected texts below
  // therefore also fix those defaults, with a version of 1.
  ManifestInfo m;
  m.ts = "1700000000.123456789";
  m.name = "default";
  m.post_install = "/opt/app/post-install.sh";
  // No file_type is set. That is the one optional field the writer leaves out when it is absent;
  // the other absent fields appear as null.
  FileEntry file;
  file.name = "config";
  file.install_location = "./etc/config";
  file.download_location = "localfs/etc/config";
  file.hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  m.files.push_back(file);
  return m;
}

// Key order, the two-space indent and the missing final line feed are all part of the expected
// value. A field added to the records needs a line here, one in the compact text below and one in
// the other layouts of this group of tests.
constexpr std::string_view k_example_pretty = R"({
  "comment": null,
  "id": "",
  "ts": "1700000000.123456789",
  "version": 1,
  "name": "default",
  "signature": "",
  "pre_install": null,
  "post_install": "/opt/app/post-install.sh",
  "post_reboot": null,
  "rootfs": null,
  "files": [
    {
      "name": "config",
      "install_location": "./etc/config",
      "download_location": "localfs/etc/config",
      "hash": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "pre_install": null,
      "post_install": null
    }
  ],
  "status": null,
  "path": null
})";

// Holds the same content as the pretty text without any white space between tokens. The raw string
// pieces are joined by the compiler, so a comma at the end of a piece belongs to the JSON.
constexpr std::string_view k_example_compact =
    R"({"comment":null,"id":"","ts":"1700000000.123456789","version":1,"name":"default","signature":"",)"
    R"("pre_install":null,"post_install":"/opt/app/post-install.sh","post_reboot":null,"rootfs":null,)"
    R"("files":[{"name":"config","install_location":"./etc/config","download_location":"localfs/etc/config",)"
    R"("hash":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","pre_install":null,)"
    R"("post_install":null}],"status":null,"path":null})";

// A manifest with every field present, for round trips.
ManifestInfo full_manifest() {
  // Starts from the example, so the list ends up with one entry without a file type and one with
  // it, and both layouts take part in the round trip.
  ManifestInfo m = example_manifest();
  // Mixes characters that must be escaped (quote, backslash, line feed, 0x01) with some that are
  // written as they are (0x7F, slash, a two-byte and a four-byte character).
  m.comment = "c\"o\\m\n\x01\x7f/é😀";
  m.id = "01HF8X5Q2J3K4M5N6P7Q8R9S0T";
  // The largest value of an unsigned 32-bit integer. One more is refused by the reader, as the
  // error table shows.
  m.version = 4294967295u;
  m.signature = "untrusted comment: x\nRWQ==\n";
  m.pre_install = "/pre";
  m.post_reboot = "";
  // The members are given in order: name, download location, hash, pre-install and post-install.
  // Unlike a file entry, this record has no install location and no file type, so the two
  // initialisers cannot be swapped.
  m.rootfs = RootfsEntry{"rootfs.img", "https://x/y?a=b&c", std::string(64, 'a'), "/a", std::nullopt};
  FileEntry archive;
  archive.name = "tree.zip";
  archive.install_location = "/";
  archive.download_location = "tree.zip";
  archive.hash = std::string(64, 'f');
  archive.pre_install = "p";
  archive.post_install = "q";
  archive.file_type = "archive";
  m.files.push_back(archive);
  // None is a status like the others and is written as the string "None". An absent status is
  // written as null, and the round trip must keep the two apart.
  m.status = UpdateStatus::None;
  m.path = "/var/lib/ota/manifest.json";
  return m;
}

TEST(ManifestWriter, DocumentedExampleByteForByte) {
  // Both forms are compared as whole texts, so a changed key order or a stray space fails even
  // though the JSON would mean the same.
  EXPECT_EQ(manifest_to_pretty_json(example_manifest()).value(), k_example_pretty);
  EXPECT_EQ(manifest_to_compact_json(example_manifest()).value(), k_example_compact);
}

TEST(ManifestWriter, EmptyFilesAndNoFinalLineFeed) {
  ManifestInfo m;
  m.ts = "5.0";
  m.name = "default";
  std::string pretty = manifest_to_pretty_json(m).value();
  // An empty list stays on one line as "[]", where a filled one is opened and closed on separate
  // lines. The line feeds in the search text make sure of that.
  EXPECT_NE(pretty.find("\n  \"files\": [],\n"), std::string::npos);
  // Code that stores this text gets no line feed at the end and has to add one itself if it wants
  // it.
  EXPECT_EQ(pretty.back(), '}');
  EXPECT_EQ(manifest_to_compact_json(m).value(),
            R"({"comment":null,"id":"","ts":"5.0","version":1,"name":"default","signature":"","pre_install":null,)"
            R"("post_install":null,"post_reboot":null,"rootfs":null,"files":[],"status":null,"path":null})");
}

TEST(ManifestWriter, RootfsStatusPathAndFileTypeLayout) {
  ManifestInfo m;
  // Zero differs from the default of 1, so this shows that the writer takes the number from the
  // record.
  m.version = 0;
  m.rootfs = RootfsEntry{"img", "dl", "h", std::nullopt, "post"};
  FileEntry archive{"a.zip", "/", "a.zip", "h", std::nullopt, std::nullopt, "archive"};
  // A copy that differs from the first entry in its file type alone. The comma after the
  // post-install line therefore appears in the first entry and not in the second.
  FileEntry plain = archive;
  plain.file_type.reset();
  m.files = {archive, plain};
  m.status = UpdateStatus::BlockedDowngrade;
  m.path = "/p";
  EXPECT_EQ(manifest_to_pretty_json(m).value(), R"({
  "comment": null,
  "id": "",
  "ts": "",
  "version": 0,
  "name": "",
  "signature": "",
  "pre_install": null,
  "post_install": null,
  "post_reboot": null,
  "rootfs": {
    "name": "img",
    "download_location": "dl",
    "hash": "h",
    "pre_install": null,
    "post_install": "post"
  },
  "files": [
    {
      "name": "a.zip",
      "install_location": "/",
      "download_location": "a.zip",
      "hash": "h",
      "pre_install": null,
      "post_install": null,
      "file_type": "archive"
    },
    {
      "name": "a.zip",
      "install_location": "/",
      "download_location": "a.zip",
      "hash": "h",
      "pre_install": null,
      "post_install": null
    }
  ],
  "status": "BlockedDowngrade",
  "path": "/p"
})");
  EXPECT_EQ(manifest_to_compact_json(m).value(),
            R"({"comment":null,"id":"","ts":"","version":0,"name":"","signature":"","pre_install":null,)"
            R"("post_install":null,"post_reboot":null,"rootfs":{"name":"img","download_location":"dl","hash":"h",)"
            R"("pre_install":null,"post_install":"post"},"files":[{"name":"a.zip","install_location":"/",)"
            R"("download_location":"a.zip","hash":"h","pre_install":null,"post_install":null,"file_type":"archive"},)"
            R"({"name":"a.zip","install_location":"/","download_location":"a.zip","hash":"h","pre_install":null,)"
            R"("post_install":null}],"status":"BlockedDowngrade","path":"/p"})");
}

TEST(ManifestWriter, StringEscapes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\t\tu\x01", R"("q\"b\\t\tu\u0001")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x0b\x1b\x1f", R"("\u000b\u001b\u001f")"},
      {"/ \x7f é \xF0\x9F\x98\x80 \x20", "\"/ \x7f é \xF0\x9F\x98\x80  \""},
      {"\xff\xc3", "\"\xff\xc3\""}, // bytes of text fields are never altered
  };
  for (const auto& c : cases) {
    // Each text is checked twice: through the escaping function on its own, and as the name in a
    // whole manifest, so the two cannot drift apart.
    EXPECT_EQ(json_string(c.text), c.expected);
    ManifestInfo m;
    m.name = c.text;
    std::string compact = manifest_to_compact_json(m).value();
    // The commas on both sides tie the match to one complete member. Without the closing one, a
    // value followed by extra bytes could still match.
    EXPECT_NE(compact.find(",\"name\":" + c.expected + ","), std::string::npos) << compact;
  }
}

TEST(ManifestWriter, PathFieldsMustBeUtf8) {
  // The broken bytes are placed once at the top level and once inside a file entry, so an error
  // from a nested record has to travel up through the list. Text fields such as the name are
  // different: the previous test expects their invalid bytes to pass unchanged.
  ManifestInfo with_path;
  with_path.path = std::filesystem::path("/bad\xff");
  ManifestInfo with_file;
  // 0xC3 announces one continuation byte, but "(" follows. The first manifest instead uses 0xFF,
  // which cannot start a sequence at all.
  with_file.files.push_back(FileEntry{"n", std::filesystem::path("a\xc3(b"), "d", "h", {}, {}, {}});
  for (const ManifestInfo& m : {with_path, with_file}) {
    auto pretty = manifest_to_pretty_json(m);
    ASSERT_FALSE(pretty);
    EXPECT_EQ(pretty.error().message(), "path contains invalid UTF-8 characters");
    auto compact = manifest_to_compact_json(m);
    ASSERT_FALSE(compact);
    EXPECT_EQ(compact.error().message(), "path contains invalid UTF-8 characters");
  }
}

// Gives a text `chunk` bytes at a time, as a file or a socket may, and then fails with `failure` if given.
class ChunkSource final : public ByteSource {
public:
  // Keeps a view and not a copy, so the text must outlive the source. The chunk size must be above
  // zero, since a read that returns 0 bytes means the end of the input.
  ChunkSource(std::string_view text, std::size_t chunk, std::optional<std::string> failure = std::nullopt)
      : m_text(text), m_chunk(chunk), m_failure(std::move(failure)) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    // The smallest of buffer, chunk and remaining text wins. Ten bytes in chunks of 4, read into a
    // larger buffer, come as 4, 4, 2 and then 0.
    const std::size_t n = std::min({size, m_chunk, m_text.size()});
    // The failure takes the place of the end of the input: everything before it is delivered
    // first, and further reads fail again in the same way.
    if (n == 0 && m_failure) return fail(*m_failure);
    m_text.copy(buffer, n);
    // Moves the view forward after the copy, so the next call goes on where this one stopped. The
    // original text is not changed.
    m_text.remove_prefix(n);
    return n;
  }

private:
  std::string_view m_text;
  std::size_t m_chunk;
  std::optional<std::string> m_failure;
};

Result<ManifestInfo> read_in_chunks(std::string_view text, std::size_t chunk) {
  // The source is used up by a single read, so each call makes a new one.
  ChunkSource source(text, chunk);
  return manifest_from_json(source);
}

TEST(ManifestJson, RoundTripsBothForms) {
  // Three shapes are covered: mostly absent fields, every field of the manifest filled, and a
  // record with nothing but defaults.
  for (const ManifestInfo& m : {example_manifest(), full_manifest(), ManifestInfo{}}) {
    std::string pretty = manifest_to_pretty_json(m).value();
    EXPECT_EQ(manifest_from_json(pretty).value(), m);
    EXPECT_EQ(manifest_from_json(manifest_to_compact_json(m).value()).value(), m);
    // Comparing records would not notice a value that reads back equal but is written differently,
    // so the second text is compared with the first as well.
    EXPECT_EQ(manifest_to_pretty_json(manifest_from_json(pretty).value()).value(), pretty);
  }
}

TEST(ManifestReader, OptionalKeysMissingReadAsAbsentAndWriteAsNull) {
  auto m = manifest_from_json(R"({"id":"","ts":"5.0","version":1,"name":"default","signature":"","files":[]})");
  ASSERT_TRUE(m) << m.error().message();
  // The chain is true as soon as one optional holds a value, so this one check covers all seven.
  // If it fails, it does not tell which of them was present.
  EXPECT_FALSE(m->comment || m->pre_install || m->post_install || m->post_reboot || m->rootfs || m->status || m->path);
  EXPECT_TRUE(m->files.empty());
  std::string compact = manifest_to_compact_json(*m).value();
  EXPECT_EQ(compact, R"({"comment":null,"id":"","ts":"5.0","version":1,"name":"default","signature":"",)"
                     R"("pre_install":null,"post_install":null,"post_reboot":null,"rootfs":null,"files":[],)"
                     R"("status":null,"path":null})");
}

TEST(ManifestReader, AcceptsAnyOrderNullsEscapesAndUnknownKeys) {
  // Unknown keys appear at the top level, in a file entry and in the rootfs record, each with
  // nested or unusual values that have to be skipped. The value 1e999 is far beyond a double but
  // is accepted here, because a skipped number is checked for its form and not its range; 1e400 as
  // the version is an error in the table below.
  const std::string text = " \r\n\t{\"files\": [ {\"hash\":\"h\", \"x\": {\"a\": [1, 2, {\"b\": [true, false, null]}]},"
                           " \"download_location\":\"d\", \"install_location\":\"/etc/\\u00e9\",\"name\":\"n\","
                           " \"file_type\": \"archive\", \"pre_install\": null} ],"
                           " \"extra\": {\"a\": [1, 2]}, \"status\": \"None\", \"version\": 4294967295,"
                           " \"comment\": null, \"rootfs\": {\"name\":\"r\",\"download_location\":\"\",\"hash\":\"\","
                           "   \"more\": -1.5e-3, \"post_install\": \"\\/x\"},"
                           " \"signature\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001\\ud83d\\ude00\\u00E9\","
                           " \"name\":\"n\", \"ts\":\"t\", \"id\":\"i\", \"deep\": [[[[{\"\\u0000\": 1e999}]]]],"
                           " \"path\": \"/p\", \"post_reboot\": null } \n ";
  auto m = manifest_from_json(text);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, 4294967295u);
  EXPECT_EQ(m->status, UpdateStatus::None);
  EXPECT_EQ(m->signature, "\"\\/\b\f\n\r\t\x01\xF0\x9F\x98\x80\xC3\xA9");
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0].install_location, std::filesystem::path("/etc/\xC3\xA9"));
  EXPECT_EQ(m->files[0].file_type, "archive");
  // The key was there with the value null, which reads the same as a missing key.
  EXPECT_FALSE(m->files[0].pre_install);
  ASSERT_TRUE(m->rootfs);
  EXPECT_EQ(m->rootfs->post_install, "/x");
  EXPECT_EQ(m->path, std::filesystem::path("/p"));
  // Unknown keys are not kept.
  std::string compact = manifest_to_compact_json(*m).value();
  EXPECT_EQ(compact.find("extra"), std::string::npos);
  EXPECT_EQ(compact.find("more"), std::string::npos);
  // Shows that a status of None survives reading and writing as a name and does not turn into
  // null.
  EXPECT_NE(compact.find(R"("status":"None")"), std::string::npos);
}

TEST(ManifestReader, EveryStatusName) {
  // The order is that of the enumeration's numeric values, because the loop turns the index into a
  // status. Index 8, for example, must be "Pass".
  const char* names[] = {"None",
                         "PendingReboot",
                         "PendingRestart",
                         "Started",
                         "FailUnknown",
                         "FailDownload",
                         "FailInstall",
                         "FailReboot",
                         "Pass",
                         "FailPreInstall",
                         "FailPostInstall",
                         "FailStage",
                         "BlockedDowngrade",
                         "BlockedInvalid",
                         "Inhibited"};
  // The count has to match the list above. A new status needs an entry there, a higher count here
  // and a place in the "expected one of" messages of the error table.
  for (int i = 0; i < 15; ++i) {
    std::string text = std::string(R"({"id":"","ts":"","version":0,"name":"","signature":"","files":[],"status":")") +
                       names[i] + "\"}";
    auto m = manifest_from_json(text);
    ASSERT_TRUE(m) << m.error().message();
    // The reader is checked against the number and the writer against the name, so a pair of names
    // swapped in both directions would still be noticed.
    EXPECT_EQ(m->status, static_cast<UpdateStatus>(i));
    EXPECT_NE(manifest_to_compact_json(*m).value().find(std::string("\"status\":\"") + names[i] + "\""),
              std::string::npos);
  }
}

// Every reader message with its exact position.
TEST(ManifestReader, ErrorsWithPositions) {
  // The position depends on how far the reader got. A wrong number in {"id":5} is consumed first,
  // so the column is 7, that of the digit. A list or object is refused before its bracket is
  // consumed: in {"id": [1]} the bracket is byte 8 and the column is 7. An unexpected byte is
  // itself counted, so "x" fails at column 1. A consumed line feed starts the next line at column
  // 0, which is why a raw line feed in a string is reported there.
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\357\273\277{}", "expected value at line 1 column 1"},
      {"[]", "invalid type: sequence, expected struct ManifestInfo at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected struct ManifestInfo at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct ManifestInfo at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[]} x",
       "trailing characters at line 1 column 69"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[]}\n\n  {",
       "trailing characters at line 3 column 3"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[]},",
       "trailing characters at line 1 column 68"},
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\"ts\":\"1\",\"version\":1}", "missing field `id` at line 1 column 22"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\"}",
       "missing field `files` at line 1 column 56"},
      {"{\"id\":\"\",\"ts\":\"1\",\"name\":\"n\",\"signature\":\"\",\"files\":[]}",
       "missing field `version` at line 1 column 55"},
      {"{\"id\":\"a\",\"id\":\"b\"}", "duplicate field `id` at line 1 column 14"},
      {"{\"id\":\"a\",\"id\"  :\"b\"}", "duplicate field `id` at line 1 column 16"},
      {"{\"id\":\"a\",\n\"id\"\n: 1}", "duplicate field `id` at line 3 column 0"},
      {"{\"id\":\"a\",\"id\"}", "duplicate field `id` at line 1 column 15"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"comment\":null,"
       "\"comment\":\"x\"}",
       "duplicate field `comment` at line 1 column 91"},
      {"{\"\\u0069d\":\"a\",\"id\":\"b\"}", "duplicate field `id` at line 1 column 19"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"rootfs\":{\"name\":"
       "\"a\",\"hash\":\"h\",\"hash\":\"h\"}}",
       "duplicate field `hash` at line 1 column 105"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"id\"", "EOF while parsing an object at line 1 column 5"},
      {"{\"id\":", "EOF while parsing a value at line 1 column 6"},
      {"{\"id\":\"a", "EOF while parsing a string at line 1 column 8"},
      {"{\"id\":\"a\",", "EOF while parsing a value at line 1 column 10"},
      {"{\"id\":\"a\"", "EOF while parsing an object at line 1 column 9"},
      {"{\"id\" \"a\"}", "expected `:` at line 1 column 7"},
      {"{\"id\":\"a\" \"ts\":\"1\"}", "expected `,` or `}` at line 1 column 11"},
      {"{\"id\":\"a\";}", "expected `,` or `}` at line 1 column 10"},
      {"{5:1}", "key must be a string at line 1 column 2"},
      {"{\"id\":\"a\",5:1}", "key must be a string at line 1 column 11"},
      {"{\"id\":\"a\",}", "trailing comma at line 1 column 11"},
      {"{\n  \"id\": \"a\",\n  }", "trailing comma at line 3 column 3"},
      {"{\"id\":5}", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"{\"id\":-12}", "invalid type: integer `-12`, expected a string at line 1 column 9"},
      {"{\"id\":1.5e0}", "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
      {"{\"id\":null}", "invalid type: null, expected a string at line 1 column 10"},
      {"{\"id\":true}", "invalid type: boolean `true`, expected a string at line 1 column 10"},
      {"{\"id\":false}", "invalid type: boolean `false`, expected a string at line 1 column 11"},
      {"{\"id\": [1]}", "invalid type: sequence, expected a string at line 1 column 7"},
      {"{\"id\":{\"a\":1}}", "invalid type: map, expected a string at line 1 column 6"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"comment\":7}",
       "invalid type: integer `7`, expected a string at line 1 column 78"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"post_reboot\":[]}",
       "invalid type: sequence, expected a string at line 1 column 81"},
      {"{\"id\":tru}", "expected ident at line 1 column 10"},
      {"{\"id\":+1}", "expected value at line 1 column 7"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"version\":4294967295}",
       "duplicate field `version` at line 1 column 76"},
      {"{\"version\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"{\"version\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {"{\"version\":-9223372036854775808}",
       "invalid value: integer `-9223372036854775808`, expected u32 at line 1 column 31"},
      {"{\"version\":1.0}", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {"{\"version\":1e3}", "invalid type: floating point `1000.0`, expected u32 at line 1 column 14"},
      {"{\"version\":2E-2}", "invalid type: floating point `0.02`, expected u32 at line 1 column 15"},
      {"{\"version\":-0}", "invalid type: floating point `-0.0`, expected u32 at line 1 column 13"},
      {"{\"version\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 31"},
      {"{\"version\":1e400}", "number out of range at line 1 column 16"},
      {"{\"version\":\"1\"}", "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {"{\"version\":null}", "invalid type: null, expected u32 at line 1 column 15"},
      {"{\"version\":[1]}", "invalid type: sequence, expected u32 at line 1 column 11"},
      {"{\"version\":01}", "invalid number at line 1 column 13"},
      {"{\"version\":1.}", "invalid number at line 1 column 14"},
      {"{\"version\":1.", "EOF while parsing a value at line 1 column 13"},
      {"{\"version\":1e}", "invalid number at line 1 column 14"},
      {"{\"version\":-}", "invalid number at line 1 column 13"},
      {"{\"version\":-", "EOF while parsing a value at line 1 column 12"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"status\":\"pass\"}",
       "unknown variant `pass`, expected one of `None`, `PendingReboot`, `PendingRestart`, `Started`, `FailUnknown`, "
       "`FailDownload`, `FailInstall`, `FailReboot`, `Pass`, `FailPreInstall`, `FailPostInstall`, `FailStage`, "
       "`BlockedDowngrade`, `BlockedInvalid`, `Inhibited` at line 1 column 82"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"status\":\"None \"}",
       "unknown variant `None `, expected one of `None`, `PendingReboot`, `PendingRestart`, `Started`, `FailUnknown`, "
       "`FailDownload`, `FailInstall`, `FailReboot`, `Pass`, `FailPreInstall`, `FailPostInstall`, `FailStage`, "
       "`BlockedDowngrade`, `BlockedInvalid`, `Inhibited` at line 1 column 83"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"status\":5}",
       "expected value at line 1 column 77"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"status\":{\"Pass\":"
       "null}}",
       "expected value at line 1 column 77"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"status\":}",
       "expected value at line 1 column 77"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"path\":true}",
       "invalid type: boolean `true`, expected path string at line 1 column 78"},
      {"{\"files\":[{\"name\":\"a\",\"install_location\":5}]}",
       "invalid type: integer `5`, expected path string at line 1 column 42"},
      {"{\"files\":[{\"name\":\"a\",\"install_location\":null}]}",
       "invalid type: null, expected path string at line 1 column 45"},
      {"{\"files\":{}}", "invalid type: map, expected a sequence at line 1 column 9"},
      {"{\"files\":null}", "invalid type: null, expected a sequence at line 1 column 13"},
      {"{\"files\":\"a\\\"b\"}", "invalid type: string \"a\\\"b\", expected a sequence at line 1 column 15"},
      {"{\"files\":[5]}", "invalid type: integer `5`, expected struct FileEntry at line 1 column 11"},
      {"{\"files\":[[]]}", "invalid type: sequence, expected struct FileEntry at line 1 column 10"},
      {"{\"files\":[{}]}", "missing field `name` at line 1 column 12"},
      {"{\"files\":[{\"name\":\"a\",\"download_location\":\"c\",\"hash\":\"d\"}]}",
       "missing field `install_location` at line 1 column 57"},
      {"{\"files\":[{\"name\":\"a\",\"install_location\":\"b\",\"download_location\":\"c\",\"hash\":\"d\"},{\"name\":"
       "\"a\",\"install_location\":\"b\",\"download_location\":\"c\",\"hash\":\"d\",\"file_type\":7}]}",
       "invalid type: integer `7`, expected a string at line 1 column 164"},
      {"{\"files\":[", "EOF while parsing a list at line 1 column 10"},
      {"{\"files\":[{\"name\":\"a\",\"install_location\":\"b\",\"download_location\":\"c\",\"hash\":\"d\"}",
       "EOF while parsing a list at line 1 column 80"},
      {"{\"files\":[{\"name\":\"a\",\"install_location\":\"b\",\"download_location\":\"c\",\"hash\":\"d\"},",
       "EOF while parsing a value at line 1 column 81"},
      {"{\"files\":[{\"name\":\"a\",\"install_location\":\"b\",\"download_location\":\"c\",\"hash\":\"d\"} "
       "{\"name\":\"a\",\"install_location\":\"b\",\"download_location\":\"c\",\"hash\":\"d\"}]}",
       "expected `,` or `]` at line 1 column 82"},
      {"{\"files\":[{\"name\":\"a\",\"install_location\":\"b\",\"download_location\":\"c\",\"hash\":\"d\"},]}",
       "trailing comma at line 1 column 82"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"rootfs\":[]}",
       "invalid type: sequence, expected struct RootfsEntry at line 1 column 76"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"rootfs\":\"x\"}",
       "invalid type: string \"x\", expected struct RootfsEntry at line 1 column 79"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"rootfs\":{\"name\":"
       "\"a\"}}",
       "missing field `download_location` at line 1 column 88"},
      {"{\"id\":\"\\x\"}", "invalid escape at line 1 column 9"},
      {"{\"id\":\"\\u12\"}", "invalid escape at line 1 column 13"},
      {"{\"id\":\"\\u12", "EOF while parsing a string at line 1 column 11"},
      {"{\"id\":\"\\ud800\"}", "unexpected end of hex escape at line 1 column 14"},
      {"{\"id\":\"\\ud800\\n\"}", "unexpected end of hex escape at line 1 column 15"},
      {"{\"id\":\"\\ud800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 19"},
      {"{\"id\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 13"},
      {"{\"id\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"id\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"extra\":[1,]}",
       "trailing comma at line 1 column 79"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"extra\":{\"a\" 1}}",
       "expected `:` at line 1 column 81"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"extra\":[1 2]}",
       "expected `,` or `]` at line 1 column 79"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"extra\":{\"a\":1 "
       "\"b\":2}}",
       "expected `,` or `}` at line 1 column 83"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"extra\":{,}}",
       "key must be a string at line 1 column 77"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"extra\":{\"a\":1,}}",
       "trailing comma at line 1 column 83"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"extra\":tru}",
       "expected ident at line 1 column 79"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"extra\":\"\\q\"}",
       "invalid escape at line 1 column 78"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"extra\":-}",
       "invalid number at line 1 column 77"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"extra\":}",
       "expected value at line 1 column 76"},
      {"{\"id\":\"\",\"ts\":\"1\",\"version\":1,\"name\":\"n\",\"signature\":\"\",\"files\":[],\"extra\":[[[[}",
       "expected value at line 1 column 80"},
      {"{\"extra\":\"\\ud800\"", "EOF while parsing an object at line 1 column 17"},
      {"{\n  \"id\": \"\",\n  \"ts\": 12\n}", "invalid type: integer `12`, expected a string at line 3 column 10"},
      {"{\n  \"id\": \"\",\n\n  \"id\": \"\"\n}", "duplicate field `id` at line 4 column 6"},
      {"{\r\n\t\"id\": \"\"\r\n}", "missing field `ts` at line 3 column 1"},
  };
  for (const auto& c : cases) {
    // First reads from the complete text in memory; its message is the reference for the chunked
    // reads below.
    auto m = manifest_from_json(c.text);
    // The row's text is printed on failure because the table has no names to tell the cases apart.
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message(), c.message) << c.text;
    // Read from a source, a byte or a few at a time, the message and position are the same.
    for (std::size_t chunk : {1, 3}) {
      // With pieces of one byte, every token is split at every possible place, including inside
      // escapes, literals and numbers. Pieces of three move the splits to other places in longer
      // tokens. Column counting must not depend on where a piece ends.
      auto streamed = read_in_chunks(c.text, chunk);
      ASSERT_FALSE(streamed) << c.text;
      EXPECT_EQ(streamed.error().message(), c.message) << c.text << " in chunks of " << chunk;
    }
  }
}

// A manifest far larger than the reader's window reads from a source as it reads whole, errors deep inside it
// included (the lines and columns before the bytes already dropped are still counted); a source that fails
// gives its own error, not a message about the text that ends short.
TEST(ManifestReader, LargeManifestFromASourceAsFromTheText) {
  ManifestInfo m = full_manifest();
  // The names grow by up to 299 characters and then start again, so the entries differ in length
  // and the ends of the reader's window fall at many different places inside them.
  for (int i = 0; i < 4000; ++i) {
    const std::string name = "file-" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 300), 'x');
    m.files.push_back(FileEntry{name, "./dir/" + name, "dir/" + name + ".corvanezstd", std::string(64, 'e'),
                                std::nullopt, std::nullopt, std::nullopt});
  }
  const std::string pretty = manifest_to_pretty_json(m).value();
  // Guards the purpose of the test: if the records became smaller, the text might no longer be
  // larger than what the reader holds at one time.
  ASSERT_GT(pretty.size(), 4u * 64 * 1024);
  // Pieces of 7 and 4093 bytes are odd sizes that do not line up with powers of two. With 1 << 20
  // it is mostly the size the reader asks for that decides, as the source never gives more than
  // that.
  for (std::size_t chunk : {7, 4093, 1 << 20})
    EXPECT_TRUE(read_in_chunks(pretty, chunk).value() == m) << chunk;

  // Searching from the end finds the last file entry, so the reader has gone through nearly the
  // whole text and dropped most of it before it meets the error.
  const std::size_t late_hash = pretty.rfind("\"hash\": \"e");
  std::string wrong_type = pretty;
  // The key, its colon and one space take up 8 bytes, so offset 8 is the quote. Once it is
  // replaced, the value begins like a number instead of a string.
  wrong_type.replace(late_hash + 8, 1, "5"); // the hash's opening quote
  std::string duplicate = pretty;
  // Puts a second name into the last entry, just before its post-install line. The inserted text
  // ends with a line feed and six spaces so that the following key keeps its indent.
  duplicate.insert(pretty.rfind("\"post_install\": null"), "\"name\": \"again\",\n      ");
  // The last 20 bytes are the end of the manifest path, its closing quote, a line feed and the
  // brace. The text therefore stops inside a string, after "/var/lib/".
  const std::string truncated = pretty.substr(0, pretty.size() - 20);
  // Pointers avoid copying three large texts into the list. The as_const calls give all three the
  // same pointer type, without which the list's type could not be deduced.
  for (const std::string* text : {&std::as_const(wrong_type), &std::as_const(duplicate), &truncated}) {
    auto whole = manifest_from_json(*text);
    ASSERT_FALSE(whole);
    for (std::size_t chunk : {7, 4093}) {
      auto streamed = read_in_chunks(*text, chunk);
      ASSERT_FALSE(streamed);
      // The expected message is not spelled out, since its position moves with the generated
      // names. What matters is that both ways of reading agree on it.
      EXPECT_EQ(streamed.error().message(), whole.error().message()) << chunk;
    }
  }

  // Kept in a named variable because the source holds a view of it. A temporary would be gone
  // before the read begins.
  const std::string head = pretty.substr(0, 100000);
  // The text comes as 24 pieces of 4096 bytes and one of 1696, if the reader asks for that much,
  // and then the failure follows. The text is cut short as well, so a reader that took the failure
  // for the end of the input would report an EOF message instead.
  ChunkSource failing(head, 4096, "Input/output error (os error 5)");
  auto failed = manifest_from_json(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Input/output error (os error 5)");
}

TEST(ManifestReader, InvalidUtf8InsideStrings) {
  auto m = manifest_from_json("{\"id\":\"a\xff\"}");
  ASSERT_FALSE(m);
  // The bad byte is at column 9, but the error is at column 10, the closing quote: the string is
  // checked as a whole once its end is found.
  EXPECT_EQ(m.error().message(), "invalid unicode code point at line 1 column 10");
  // Bytes outside strings are simply not JSON.
  m = manifest_from_json("{\xc3\xa9}");
  ASSERT_FALSE(m);
  // Here the position is that of the first byte after the brace. The reader wanted a quote, so
  // whether the two bytes form a valid character does not matter.
  EXPECT_EQ(m.error().message(), "key must be a string at line 1 column 2");
}

TEST(ManifestReader, NestingLimit) {
  // Ends right before the value of an unknown key and contains no line feed, so the column of the
  // nth bracket is the length of this text plus n.
  const std::string head = R"({"id":"","ts":"","version":0,"name":"","signature":"","files":[],"x":)";
  // The manifest object is one level; 127 more fit.
  auto nested = [&](std::size_t depth) { return head + std::string(depth, '[') + std::string(depth, ']') + "}"; };
  EXPECT_TRUE(manifest_from_json(nested(127)));
  // One bracket more than the limit allows. The error is at the 128th bracket, so it is raised on
  // the way down, before any closing bracket is seen. Skipped values count towards the depth like
  // those that are kept.
  auto deep = manifest_from_json(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 128));
  // Far deeper input fails the same way instead of exhausting the stack.
  auto deeper = manifest_from_json(head + std::string(1000000, '['));
  ASSERT_FALSE(deeper);
  // The column is the same as for 128 brackets, which shows that the reader stops there and does
  // not go through the rest of the million.
  EXPECT_EQ(deeper.error().message(), "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 128));
}

TEST(ManifestReader, FloatingPointTexts) {
  struct Case {
    double value;
    const char* text;
  };
  // Each text is the shortest one that reads back as the same double. The plain form runs from
  // 0.00001 up to below 1e16, and a whole number there gets ".0" so that it still looks like
  // floating point. Outside that range the exponent form is used, with no plus sign and no added
  // ".0". Negative zero keeps its sign. The last rows include the smallest and the largest
  // positive double, and 2 to the power of 64 as it appears in the error table.
  const Case cases[] = {
      {1.0, "1.0"},
      {-1.5, "-1.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.25e17, "1.25e17"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {18446744073709551616.0, "1.8446744073709552e19"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::format_floating(c.value), c.text);
}

TEST(StringRecord, ReadsNamedMembersInOrder) {
  // The result follows the order of the requested names and not of the text: the id is third in
  // the text but first in the list. The key that was not requested is skipped along with its
  // nested value. In a raw string \n stays a JSON escape of two characters, and the reader turns
  // it into a line feed.
  auto values =
      read_string_record(R"( {"device_private_key_pem":"-----BEGIN\nKEY-----\n","extra":{"n":[1,{}]},"id":"7",)"
                         R"("device_token":"t\u00e9","device_certificate_pem":"c"} )",
                         "RespEnrollment", {"id", "device_token", "device_certificate_pem", "device_private_key_pem"});
  ASSERT_TRUE(values) << values.error().message();
  // The values are told apart by position alone, so a caller has to keep its indexes in step with
  // the list of names it passed.
  EXPECT_EQ(*values, (std::vector<std::string>{"7", "t\xC3\xA9", "c", "-----BEGIN\nKEY-----\n"}));
}

TEST(StringRecord, ErrorsWithPositions) {
  // An empty message marks a row that must succeed; the other rows name the error they expect.
  struct Case {
    std::string text;
    std::string message;
  };
  // A requested member must be a string, and null is refused as well, since this reader has no
  // optional members. A member nobody asked for may have any type, so "size" with the number 3 is
  // skipped. Text after the record is an error even if it is valid JSON by itself.
  const Case cases[] = {
      {R"({"url":"u","size":3})", ""},
      {R"({"size":3})", "missing field `url` at line 1 column 10"},
      {R"({"url":"u","url":"v"})", "duplicate field `url` at line 1 column 16"},
      {R"({"url":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"url":null})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"url":["u"]})", "invalid type: sequence, expected a string at line 1 column 7"},
      {R"(["u"])", "invalid type: sequence, expected struct RetPayloadBinPush at line 1 column 0"},
      {R"("u")", "invalid type: string \"u\", expected struct RetPayloadBinPush at line 1 column 3"},
      {R"({"url":"u"} {})", "trailing characters at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"<html>", "expected value at line 1 column 1"},
      {R"({"url":"u")", "EOF while parsing an object at line 1 column 10"},
  };
  for (const auto& c : cases) {
    // The record name is used for the message when the text is not an object. It is passed here
    // without a prefix and still comes out as "struct RetPayloadBinPush".
    auto values = read_string_record(c.text, "RetPayloadBinPush", {"url"});
    if (c.message.empty()) {
      ASSERT_TRUE(values) << values.error().message();
      // One name was requested, so the list has exactly one value and the skipped member leaves no
      // gap.
      EXPECT_EQ(*values, std::vector<std::string>{"u"});
    } else {
      ASSERT_FALSE(values) << c.text;
      EXPECT_EQ(values.error().message(), c.message) << c.text;
    }
  }
  // The record may also be named with its "struct " prefix.
  auto keyed = read_string_record("[]", "struct RespKeyGenRemote", {"key"});
  ASSERT_FALSE(keyed);
  // The word "struct" appears once, so a prefix that is already there is not added a second time.
  EXPECT_EQ(keyed.error().message(), "invalid type: sequence, expected struct RespKeyGenRemote at line 1 column 0");
}

} // namespace
} // namespace cvk::manifest
