/*
 * Reads, generates, writes and removes files on a real file system and compares results, error
 * texts and printed lines exactly. The fixture makes a sandbox directory the process's working
 * directory for the length of a test, so relative paths resolve there and messages show them as
 * given. Its small wrappers hand the current manifest path, which a test may change first, to the
 * functions under test. Timestamp texts need no files and are tested without the fixture.
 */
#include "manifest/file.hpp"
#include "manifest/manifest.hpp"
#include "util/files.hpp"

#include "support/sandbox.hpp"
#include "support/stdout_lines.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <csignal>
#include <ctime>
#include <sys/resource.h>
#include <unistd.h>

namespace cvk::manifest {
namespace {

namespace fs = std::filesystem;

// Runs each test inside a sandbox's working directory with the default manifest path "./manifest.json".
class ManifestFile : public ::testing::Test {
protected:
  void SetUp() override {
    m_previous = fs::current_path();
    fs::current_path(m_box.work());
    m_manifest_path = "./manifest.json";
  }
  // Runs before the members are destroyed, so the process has left the sandbox directory by the
  // time m_box goes away.
  void TearDown() override { fs::current_path(m_previous); }

  void use_manifest_path(fs::path path) { m_manifest_path = std::move(path); }
  // The wrappers share their names with the functions they call, so the namespace must be spelled
  // out: an unqualified call would find the member, and in the two-argument write_manifest it
  // would recurse without end.
  Result<ManifestInfo> read_manifest() { return manifest::read_manifest(m_manifest_path, test::stdout_lines()); }
  Status generate_manifest() { return manifest::generate_manifest(m_manifest_path, test::stdout_lines()); }
  Status write_manifest(const ManifestInfo& manifest) { return manifest::write_manifest(manifest, m_manifest_path); }
  Status write_manifest(const ManifestInfo& manifest, const fs::path& path) {
    return manifest::write_manifest(manifest, path);
  }
  fs::path m_manifest_path;

  // Checks the outer message on the way, so callers compare the cause alone. A missing cause
  // becomes a text that fails their comparison instead of a null dereference.
  std::string cause_of(const Error& error) {
    EXPECT_EQ(error.message(), "ERR: invalid manifest");
    return error.cause() ? error.cause()->message() : "<no cause>";
  }

  test::Sandbox m_box;
  fs::path m_previous;
};

// "<seconds>.<nanoseconds>": two decimal numbers without leading zeros, at most nine nanosecond digits.
bool is_timestamp_text(std::string_view text) {
  // "0" passes and "05" does not; the length limit comes before the digit check, and an empty part
  // is refused first.
  auto number = [](std::string_view digits, std::size_t max_digits) {
    if (digits.empty() || digits.size() > max_digits) return false;
    if (digits.size() > 1 && digits.front() == '0') return false;
    return digits.find_first_not_of("0123456789") == std::string_view::npos;
  };
  std::size_t dot = text.find('.');
  // The split is at the first dot, so in "1.2.3" the second part is "2.3", which fails as a
  // number.
  return dot != std::string_view::npos && number(text.substr(0, dot), 20) && number(text.substr(dot + 1), 9);
}

// The timestamp is fixed, so separate calls give equal manifests and equal JSON text to compare
// with.
ManifestInfo sample_manifest() {
  ManifestInfo m;
  m.ts = "1.5";
  m.name = "sample";
  m.files.push_back(FileEntry{"a", "/a", "a.corvanezstd", std::string(64, '0'), {}, {}, {}});
  return m;
}

TEST_F(ManifestFile, ReadFailuresAreWrappedAndPrintNothing) {
  struct Case {
    std::optional<std::string> content; // nothing: no file at all
    std::string cause;
  };
  // The columns count bytes up to where parsing stopped: "{}" fails at its closing brace, column
  // 2, and the last text is 54 bytes long, its brace at column 54. A byte order mark is not
  // skipped but fails at column 1, and \xC3 needs a continuation byte that \x28 is not.
  const Case cases[] = {
      {std::nullopt, "\"./manifest.json\": No such file or directory (os error 2)"},
      {"{}", "\"./manifest.json\": missing field `id` at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "\"./manifest.json\": expected value at line 1 column 1"},
      {"{\"id\":\"\xC3\x28\"}", "\"./manifest.json\": stream did not contain valid UTF-8"},
      {"", "\"./manifest.json\": EOF while parsing a value at line 1 column 0"},
      {R"({"id":"","ts":"","version":1,"name":"","signature":""})",
       "\"./manifest.json\": missing field `files` at line 1 column 54"},
  };
  for (const auto& c : cases) {
    fs::remove("manifest.json");
    if (c.content) m_box.write("manifest.json", *c.content);
    ::testing::internal::CaptureStdout();
    auto read = read_manifest();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(read);
    EXPECT_EQ(cause_of(read.error()), c.cause);
    if (c.content) {
      EXPECT_EQ(m_box.read("manifest.json"), *c.content);
    }
  }
  // The last case left a file here, which must go before a directory can take its name.
  fs::remove("manifest.json");
  fs::create_directory("manifest.json");
  auto directory = read_manifest();
  ASSERT_FALSE(directory);
  EXPECT_EQ(cause_of(directory.error()), "\"./manifest.json\": Is a directory (os error 21)");
}

TEST_F(ManifestFile, ReadPrintsThePathAsGiven) {
  const std::string text = manifest_to_pretty_json(sample_manifest()).value();
  m_box.write("manifest.json", text);
  ::testing::internal::CaptureStdout();
  auto read = read_manifest();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Read manifest at ./manifest.json\n");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, sample_manifest());
  EXPECT_EQ(m_box.read("manifest.json"), text);

  use_manifest_path("sub/../other.json");
  // The system walks through "sub" to resolve "sub/..", so the directory must exist even though
  // the file lies outside it.
  fs::create_directory("sub");
  m_box.write("other.json", text);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(read_manifest());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Read manifest at sub/../other.json\n");
}

TEST_F(ManifestFile, GenerateWritesTheFreshManifestOnce) {
  ::testing::internal::CaptureStdout();
  auto generated = generate_manifest();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Manifest generated at: ./manifest.json\n");
  ASSERT_TRUE(generated) << generated.error().message();
  const std::string text = m_box.read("manifest.json");
  const std::string before = "{\n  \"comment\": null,\n  \"id\": \"\",\n  \"ts\": \"";
  const std::string after = R"(",
  "version": 1,
  "name": "default",
  "signature": "",
  "pre_install": null,
  "post_install": null,
  "post_reboot": null,
  "rootfs": null,
  "files": [],
  "status": null,
  "path": null
})";
  // Without this guard, a text that is too short would make the unsigned length in the timestamp
  // check below wrap around to a huge number.
  ASSERT_GT(text.size(), before.size() + after.size());
  EXPECT_EQ(text.substr(0, before.size()), before);
  EXPECT_EQ(text.substr(text.size() - after.size()), after);
  EXPECT_TRUE(is_timestamp_text(text.substr(before.size(), text.size() - before.size() - after.size()))) << text;
  EXPECT_EQ(fs::status(m_box.work() / "manifest.json").permissions() & fs::perms::owner_read, fs::perms::owner_read);

  ::testing::internal::CaptureStdout();
  auto again = generate_manifest();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "File ./manifest.json already exists -- refusing to overwrite it");
  // The refusal is itself the outer message; a failed read, by contrast, wraps its reason as a
  // cause.
  EXPECT_EQ(again.error().cause(), nullptr);
  EXPECT_EQ(m_box.read("manifest.json"), text);
}

TEST_F(ManifestFile, GenerateRefusesADirectoryAndWritesNothing) {
  fs::create_directory("manifest.json");
  auto generated = generate_manifest();
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error().message(), "File ./manifest.json already exists -- refusing to overwrite it");
  EXPECT_TRUE(fs::is_empty("manifest.json"));
  // The directory made above is the one entry, so no temporary file was left behind either.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_box.work()), fs::directory_iterator()), 1);
}

TEST_F(ManifestFile, GenerateIntoAMissingDirectoryFailsWithTheSystemError) {
  use_manifest_path("missing/manifest.json");
  auto generated = generate_manifest();
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error().message(), "\"missing/manifest.json\": No such file or directory (os error 2)");
}

TEST_F(ManifestFile, WriteToATargetLeavesTheManifestPathAlone) {
  m_box.write("manifest.json", "untouched");
  ASSERT_TRUE(write_manifest(sample_manifest(), m_box.work() / "backup.json"));
  EXPECT_EQ(m_box.read("backup.json"), manifest_to_pretty_json(sample_manifest()).value());
  EXPECT_EQ(m_box.read("manifest.json"), "untouched");

  ASSERT_TRUE(write_manifest(sample_manifest()));
  EXPECT_EQ(m_box.read("manifest.json"), manifest_to_pretty_json(sample_manifest()).value());
}

TEST_F(ManifestFile, WriteDropsKeysOutsideTheRecords) {
  m_box.write("manifest.json", R"({"id":"","ts":"1.0","version":3,"name":"n","signature":"s","files":[],)"
                               R"("extra":{"a":[1,2]}})");
  ::testing::internal::CaptureStdout();
  auto read = read_manifest();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(read);
  ASSERT_TRUE(write_manifest(*read));
  const std::string written = m_box.read("manifest.json");
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_NE(written.find("\"version\": 3,"), std::string::npos);
}

TEST_F(ManifestFile, WriteErrorsPassThroughUnchanged) {
  ManifestInfo bad = sample_manifest();
  // A lone \xff is a legal file name on Linux but not UTF-8, so the manifest cannot become JSON
  // text. The old file must survive, which means the conversion has to fail before the target is
  // touched.
  bad.path = fs::path("\xff");
  m_box.write("manifest.json", "old");
  auto invalid = write_manifest(bad);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(m_box.read("manifest.json"), "old");

  auto missing = write_manifest(sample_manifest(), m_box.work() / "no" / "such.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), system_error(ENOENT, m_box.work() / "no" / "such.json").message());
}

// A write that fails part way (here: the file size limit) must leave the previous manifest whole, where a
// truncating write would have left a cut-off file behind.
TEST_F(ManifestFile, FailedWriteKeepsThePreviousFile) {
  const std::string old_text = manifest_to_pretty_json(sample_manifest()).value();
  m_box.write("manifest.json", old_text);
  ManifestInfo bigger = sample_manifest();
  bigger.comment = std::string(100000, 'x');

  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  // By default SIGXFSZ ends the process when a write passes the limit; ignored, it lets the write
  // fail with EFBIG, the error 27 expected below.
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = previous;
  // The hard limit stays as it was, so the soft one can be raised again without privileges.
  limited.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The result is judged after the limit and the handler are restored: both apply to the whole
  // process, and a failing ASSERT would leave the test at once.
  auto written = write_manifest(bigger);
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "\"./manifest.json\": File too large (os error 27)");
  EXPECT_EQ(m_box.read("manifest.json"), old_text);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_box.work()), fs::directory_iterator()), 1);
}

TEST_F(ManifestFile, WriteThroughASymbolicLinkKeepsTheLink) {
  fs::create_directory("real");
  m_box.write("real/manifest.json", "old");
  fs::create_symlink("real/manifest.json", "manifest.json");
  ASSERT_TRUE(write_manifest(sample_manifest()));
  // Renaming a new file over "manifest.json" itself would replace the link with a plain file and
  // leave "old" in the real one.
  EXPECT_TRUE(fs::is_symlink("manifest.json"));
  EXPECT_EQ(m_box.read("real/manifest.json"), manifest_to_pretty_json(sample_manifest()).value());
}

TEST(ManifestTimestamp, Texts) {
  struct Case {
    std::int64_t seconds;
    std::int64_t nanoseconds;
    std::string text;
  };
  // The nanoseconds are written as a plain number without padding: 100 ns gives ".100", not
  // ".000000100", so the text must not be read as a decimal fraction.
  const Case cases[] = {
      {1700000000, 123456700, "1700000000.123456700"},
      {1700000000, 100, "1700000000.100"},
      {1700000000, 5000, "1700000000.5000"},
      {1700000000, 0, "1700000000.0"},
      {0, 999999999, "0.999999999"},
      {4102444800, 1, "4102444800.1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(timestamp_text(c.seconds, c.nanoseconds).value(), c.text);
  // Minus one second plus 500000000 ns is half a second before the epoch, which has no text.
  auto before_epoch = timestamp_text(-1, 500000000);
  ASSERT_FALSE(before_epoch);
  EXPECT_EQ(before_epoch.error().message(), "second time provided was later than self");
}

TEST(ManifestTimestamp, ReadsTheWallClock) {
  timespec before{};
  ::clock_gettime(CLOCK_REALTIME, &before);
  std::string text = manifest_timestamp().value();
  timespec after{};
  ::clock_gettime(CLOCK_REALTIME, &after);
  ASSERT_TRUE(is_timestamp_text(text)) << text;
  std::size_t dot = text.find('.');
  // The parts are joined as two integers, so "5.100" counts as 5 s and 100 ns, not 5.1 s. The sum
  // is taken in long double because a double near 1.7e9 moves in steps of about 240 ns.
  long double value = std::stoll(text.substr(0, dot)) + std::stoll(text.substr(dot + 1)) / 1e9L;
  EXPECT_GE(value, before.tv_sec + before.tv_nsec / 1e9L);
  EXPECT_LE(value, after.tv_sec + after.tv_nsec / 1e9L);
}

TEST_F(ManifestFile, RefuseExistingFileFollowsLinks) {
  m_box.write("file", "x");
  fs::create_directory("dir");
  fs::create_symlink("file", "link");
  fs::create_symlink("nowhere", "dangling");
  for (const char* taken : {"file", "dir", "link", "./file", "dir/"}) {
    auto refused = refuse_existing_file(taken);
    ASSERT_FALSE(refused) << taken;
    EXPECT_EQ(refused.error().message(), std::string("File ") + taken + " already exists -- refusing to overwrite it");
  }
  // A dangling link counts as free because its target does not exist, and so does a path that runs
  // through a plain file, where nothing can exist.
  for (const char* free : {"missing", "dangling", "file/below", "missing/below", ""}) {
    EXPECT_TRUE(refuse_existing_file(free)) << free;
  }
}

TEST_F(ManifestFile, RemoveLocalFilesReportsAndGoesOn) {
  m_box.write("second.corvanezstd", "x");
  m_box.write("third.corvanezstd", "y");
  ::testing::internal::CaptureStdout();
  // The missing file comes first, to show that its failure is printed and the two after it, one
  // relative and one absolute, are still removed.
  remove_local_files({"first.corvanezstd", "second.corvanezstd", m_box.work() / "third.corvanezstd"},
                     test::stdout_lines());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error removing file first.corvanezstd: No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists("second.corvanezstd"));
  EXPECT_FALSE(fs::exists("third.corvanezstd"));
  remove_local_files({}, test::stdout_lines());
}

} // namespace
} // namespace cvk::manifest
