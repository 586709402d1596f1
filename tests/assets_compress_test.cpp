/*
 * Checks compression and hashing of asset files by running them on files in a scratch sandbox and
 * comparing the results with independent witnesses. Repeatable pseudo-random bytes are written as
 * an asset and compressed, and the payload is then compared with a frame built here directly
 * through the zstd library, with the output of the sha256sum and zstd programs, or with fixed
 * digests. Failure tests look at the exact error text and at what is left on disk. Some tests
 * change state of the whole process, such as the umask, the file size limit, a signal's handling
 * or captured stdout, and put it back so that later tests are not affected.
 */
#include "assets/compress.hpp"
#include "assets/naming.hpp"

#include "support/sandbox.hpp"
#include "support/stdout_lines.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <zstd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace cvk::assets {
namespace {

namespace fs = std::filesystem;

// Text-like bytes with some noise, so frames hold real compressed blocks and not only repeats.
std::string sample_bytes(std::size_t size, std::uint32_t seed) {
  // The entry at index 3 is four NUL bytes, so its length cannot be found by looking for a
  // terminator.
  static const char* const k_words[] = {"rootfs ",  "kernel ",  "sector ",  "\x00\x00\x00\x00",
                                        "update\n", "corvane ", "\xff\xfe", "payload "};
  std::string out;
  out.reserve(size + 16);
  // Start state of a 32-bit xorshift generator. The same seed gives the same bytes on each run,
  // and the added 1 keeps seed 0 from starting at zero, a state the shifts could never leave.
  std::uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // About one step in five emits a single raw byte from the top of the state; the others append
    // a word picked by bits 8 to 10.
    if (x % 5 == 0) {
      out.push_back(static_cast<char>(x >> 24));
    } else {
      const char* w = k_words[(x >> 8) % 8];
      // Index 3 needs its length of 4 spelled out, since char_traits::length would stop at the
      // first NUL and give 0.
      out.append(w, (x >> 8) % 8 == 3 ? 4 : std::char_traits<char>::length(w));
    }
  }
  // The last word may overshoot, by at most 7 bytes: an 8-byte word appended at size - 1 ends at
  // size + 7. The reserve above leaves room for that, and this cuts the string to the exact size.
  out.resize(size);
  return out;
}

// Bytes that do not compress: the payload is as large as the asset and passes through many output buffers.
std::string noise_bytes(std::size_t size) {
  std::string out(size, '\0');
  // A fixed nonzero start for a 64-bit xorshift, so the noise is identical on each run and a
  // longer result begins with the bytes of a shorter one.
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 32);
  }
  return out;
}

// Deleter that lets a unique_ptr own a zstd context, so the context is released on each way out of
// the function.
struct CctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// The frame of a plain streaming compressor: 8 KiB reads, a 32 KiB output buffer, level parameter 0.
std::string reference_frame(const std::string& data) {
  std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
  // zstd takes level 0 to mean its default level, not "no compression".
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 0);
  std::string frame;
  std::vector<char> out_buffer(32768);
  // The last chunk is shortened to what remains: 8193 bytes are fed as 8192 and then 1. Empty data
  // skips this loop, and the ending loop below produces the whole frame.
  for (std::size_t pos = 0; pos < data.size(); pos += 8192) {
    ZSTD_inBuffer in{data.data() + pos, std::min<std::size_t>(8192, data.size() - pos), 0};
    // One call may stop with input left over when the output buffer fills, so the same chunk is
    // offered again until it is consumed; in.pos carries the progress.
    while (in.pos < in.size) {
      ZSTD_outBuffer out{out_buffer.data(), out_buffer.size(), 0};
      EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_continue)));
      frame.append(out_buffer.data(), out.pos);
    }
  }
  // Ending the frame can take several calls, because zstd returns a lower bound on the bytes still
  // to flush. Zero means that the epilogue is out and the frame is complete.
  for (;;) {
    ZSTD_inBuffer in{nullptr, 0, 0};
    ZSTD_outBuffer out{out_buffer.data(), out_buffer.size(), 0};
    std::size_t remaining = ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_end);
    EXPECT_FALSE(ZSTD_isError(remaining));
    frame.append(out_buffer.data(), out.pos);
    if (remaining == 0) break;
  }
  return frame;
}

std::string sha256sum_of(const test::Sandbox& box, const fs::path& file) {
  test::RunResult r = test::run_program(box, {"/usr/bin/sha256sum", "-b", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // sha256sum prints 64 hex digits followed by the file name; the digits alone are kept so they
  // compare directly with the digests under test.
  return r.out.substr(0, 64);
}

TEST(CompressPayload, FramesMatchPlainStreamingAndDecompressToTheAsset) {
  test::Sandbox box;
  // Sizes around the 8 KiB chunks of a plain reader, the 128 KiB blocks of the compressor and this module's
  // own 1 MiB chunks; the incompressible one goes through every output buffer more than once.
  const std::size_t sizes[] = {
      0, 1, 8191, 8192, 8193, 131072, 131073, 1048575, 1048576, 1048577, 3 * 1048576 + 4099, 9 * 1048576 + 7};
  for (std::size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    // Of the sizes listed, just the last, 9 MiB + 7, is above 8 MiB and gets incompressible bytes.
    // The others use their own size as the seed, so each has different content.
    std::string data = size > 8 * 1048576 ? noise_bytes(size) : sample_bytes(size, static_cast<std::uint32_t>(size));
    fs::path asset = box.write("asset-" + std::to_string(size) + ".img", data);

    ::testing::internal::CaptureStdout();
    Result<std::string> hash = compress_payload(asset, test::stdout_lines());
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(hash) << hash.error().message();
    EXPECT_EQ(printed, "Processed file " + asset.string() + "\n");

    fs::path payload = asset.string() + ".corvanezstd";
    std::string frame = box.read(payload);
    // Byte equality is stricter than a successful round trip: it also pins the level, the frame
    // parameters and independence from how the input was split into reads.
    EXPECT_EQ(frame, reference_frame(data)) << "frame differs from the one of 8 KiB reads";
    // This zstd function measures the first frame in the buffer, so a result equal to the whole
    // length rules out a second frame or trailing bytes.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size()) << "exactly one frame";
    // Frame header descriptor: no content checksum (bit 2), no dictionary ID (bits 0-1).
    ASSERT_GT(frame.size(), 5u);
    // The descriptor is byte 4 because the frame starts with a four-byte magic number; mask 0x07
    // covers bits 0 to 2.
    EXPECT_EQ(static_cast<unsigned char>(frame[4]) & 0x07u, 0u);

    std::string back(size, '\0');
    std::size_t n = ZSTD_decompress(back.data(), back.size() + 1, frame.data(), frame.size());
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    EXPECT_EQ(n, size);
    EXPECT_TRUE(back == data);

    // The returned digest is that of the compressed payload, not of the asset, and is checked with
    // an outside program as well as with the module's own file hash.
    EXPECT_EQ(*hash, sha256sum_of(box, payload));
    EXPECT_EQ(*hash, sha256_file_hex(payload).value());
    if (size == 0) {
      // This is the SHA-256 of no bytes at all. An empty asset still gives a frame with a header,
      // so getting this value would mean that the asset had been hashed in place of the payload.
      EXPECT_NE(*hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }
  }
}

// Decompresses with the command-line tool, so the payload is shown to be an ordinary zstd file and
// not merely something the linked library accepts.
TEST(CompressPayload, ZstdToolRestoresTheAsset) {
  test::Sandbox box;
  for (std::size_t size : {std::size_t{0}, std::size_t{700000}}) {
    std::string data = sample_bytes(size, 7);
    fs::path asset = box.write("image.bin", data);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(compress_payload(asset, test::stdout_lines()));
    ::testing::internal::GetCapturedStdout();
    // The -f flag matters on the second pass, when the file restored by the first pass already
    // exists and has to be overwritten.
    test::RunResult r = test::run_program(box, {"/usr/bin/zstd", "-d", "-q", "-f", (asset.string() + ".corvanezstd"),
                                                "-o", (box.work() / "restored").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(box.read("restored") == data) << "size " << size;
  }
}

// The second payload is far smaller than the first. If the old file were overwritten in place
// without being truncated, the tail of the first frame would follow the new one and the comparison
// would fail.
TEST(CompressPayload, SecondCompressionOfShrunkAssetLeavesOnlyTheNewFrame) {
  test::Sandbox box;
  fs::path asset = box.write("rootfs.img", sample_bytes(600000, 1));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(compress_payload(asset, test::stdout_lines()));
  // Taken before the second run, which replaces this payload; it is used just to explain a
  // failure.
  std::string first_size = std::to_string(fs::file_size(asset.string() + ".corvanezstd"));
  std::string small = sample_bytes(100, 2);
  box.write("rootfs.img", small);
  Result<std::string> hash = compress_payload(asset, test::stdout_lines());
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(hash);
  std::string frame = box.read(asset.string() + ".corvanezstd");
  EXPECT_EQ(frame, reference_frame(small)) << "first payload was " << first_size << " bytes";
  EXPECT_EQ(*hash, sha256sum_of(box, asset.string() + ".corvanezstd"));
}

// The suffix is added after the existing extension, not in place of it. In the last case the byte
// 0xff is not valid UTF-8 and becomes the replacement character U+FFFD, encoded as ef bf bd.
TEST(CompressPayload, PayloadPaths) {
  const struct {
    fs::path asset;
    fs::path payload;
  } cases[] = {
      {"build/rootfs.img", "build/rootfs.img.corvanezstd"}, {"localfs/etc/config", "localfs/etc/config.corvanezstd"},
      {"firmware.bin", "firmware.bin.corvanezstd"},         {"/abs//dir/app", "/abs//dir/app.corvanezstd"},
      {"dir/bad\xff", "dir/bad\xef\xbf\xbd.corvanezstd"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compressed_payload_path(c.asset), c.payload) << c.asset;
}

// Covers two failures of the asset itself, and fixes the full message text: quoted path, system
// description and error number.
TEST(CompressPayload, UnreadableAssetFailsWithSystemError) {
  test::Sandbox box;
  Result<std::string> missing = compress_payload(box.work() / "missing.img", test::stdout_lines());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "\"" + (box.work() / "missing.img").string() + "\": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(box.work() / "missing.img.corvanezstd")) << "no payload before the asset is open";

  // A directory (here through a link, as a tree lists it) fails as reading it would, with its path named.
  fs::create_directory(box.work() / "dir");
  // The target is relative and so resolves from the link's own directory. The error must name the
  // link that was passed in, not the directory it leads to.
  fs::create_directory_symlink("dir", box.work() / "link");
  Result<std::string> dir = compress_payload(box.work() / "link", test::stdout_lines());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "\"" + (box.work() / "link").string() + "\": Is a directory (os error 21)");
  EXPECT_EQ(dir.error().system_code(), EISDIR);
  EXPECT_FALSE(fs::exists(box.work() / "link.corvanezstd"));
}

// Anything but a regular file fails at once, before a payload is begun: opening a FIFO for reading would wait for
// a writer forever, and opening a device node can have effects of its own.
TEST(CompressPayload, SpecialFilesFailAtOnceNamingTheirKind) {
  test::Sandbox box;
  const fs::path fifo = box.work() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const fs::path socket_path = box.work() / "sock";
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so that the terminating NUL copied by strcpy below also fits in sun_path.
  ASSERT_LT(socket_path.native().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  // Binding is what creates the socket's entry in the file system; the descriptor stays open until
  // the cases are done.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const fs::path device = box.work() / "null";
  // Failure is tolerated here and the case is skipped below, so the test also runs from an
  // ordinary account.
  const bool have_device = ::mknod(device.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0; // needs privileges

  const struct {
    fs::path path;
    std::string kind;
  } cases[] = {{fifo, "a FIFO"}, {socket_path, "a socket"}, {device, "a character device"}};
  for (const auto& c : cases) {
    if (c.path == device && !have_device) continue;
    SCOPED_TRACE(c.kind);
    const std::string message = "\"" + c.path.string() + "\" is " + c.kind + ", not a regular file";
    Result<std::string> compressed = compress_payload(c.path, test::stdout_lines());
    ASSERT_FALSE(compressed);
    EXPECT_EQ(compressed.error().message(), message);
    // Hashing a file directly must refuse the same kinds with the same words as compressing it.
    Result<std::string> hashed = sha256_file_hex(c.path);
    ASSERT_FALSE(hashed);
    EXPECT_EQ(hashed.error().message(), message);
    EXPECT_FALSE(fs::exists(c.path.string() + ".corvanezstd"));
  }
  ::close(sock);
}

// A link to some other file at the payload name is replaced by a regular file. Writing through it
// would destroy the link's target, which is why the victim's content is checked as well as the
// payload.
TEST(CompressPayload, LinkAtThePayloadNameIsReplacedNotWrittenThrough) {
  test::Sandbox box;
  fs::path victim = box.write("victim.txt", "must stay");
  std::string data = sample_bytes(300000, 5);
  fs::path asset = box.write("app.bin", data);
  fs::create_symlink(victim, box.work() / "app.bin.corvanezstd");
  ::testing::internal::CaptureStdout();
  Result<std::string> hash = compress_payload(asset, test::stdout_lines());
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(box.read(victim), "must stay");
  // is_symlink looks at the name itself without following it, so this tells a replaced link from
  // one that was written through.
  EXPECT_FALSE(fs::is_symlink(box.work() / "app.bin.corvanezstd"));
  EXPECT_EQ(box.read("app.bin.corvanezstd"), reference_frame(data));
}

// One compressor, reset between payloads, gives the frames of a fresh one for each asset whatever came before it:
// large assets (the library's threads), small, medium and empty ones, and a failed one.
TEST(CompressPayload, ReusedCompressorGivesTheFramesOfAFreshOne) {
  test::Sandbox box;
  // The order is the point: large, small, empty and failed runs are mixed so that settings or
  // half-finished state left by one would show in the next. "small" and "small-again" have equal
  // sizes, hence equal seeds and bytes.
  const std::vector<std::pair<std::string, std::size_t>> assets = {{"large-1", k_large_asset_size + 12345},
                                                                   {"small", 5000},
                                                                   {"empty", 0},
                                                                   {"missing", 0},
                                                                   {"medium", 3 * 1048576 + 1},
                                                                   {"large-2", k_large_asset_size},
                                                                   {"tiny", 1},
                                                                   {"small-again", 5000}};
  for (const auto& [name, size] : assets) {
    // "missing" is never written, which makes its compression fail in the middle of the sequence.
    if (name != "missing") box.write("a/" + name, sample_bytes(size, static_cast<std::uint32_t>(size) + 11));
  }
  LargeAssetContext shared(2);
  Compressor reused = Compressor::create(shared).value();
  std::vector<std::string> frames;
  for (const auto& [name, size] : assets) {
    Result<Digest> hash = reused.compress(box.work() / "a" / name);
    ASSERT_EQ(hash.has_value(), name != "missing") << name;
    // The failed asset gets an empty placeholder, so that frames[i] keeps matching assets[i] in
    // the loop below.
    frames.push_back(hash ? box.read("a/" + name + ".corvanezstd") : "");
  }
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (assets[i].first == "missing") continue;
    SCOPED_TRACE(assets[i].first);
    // Large frames made on one thread's stream and on the reading, writing and hashing threads are the same.
    LargeAssetContext own(4);
    Compressor fresh = Compressor::create(own).value();
    fs::path asset = box.work() / "a" / assets[i].first;
    Result<Digest> hash = fresh.compress(asset);
    ASSERT_TRUE(hash) << hash.error().message();
    // The fresh compressor has by now written its own payload at the same path, which is why the
    // earlier frames were kept in memory.
    EXPECT_TRUE(box.read(asset.string() + ".corvanezstd") == frames[i]);
    // A size equal to k_large_asset_size already counts as large, so "large-2" sits exactly on the
    // limit. The single-stream reference is required just below it.
    if (assets[i].second < k_large_asset_size) {
      EXPECT_TRUE(frames[i] == reference_frame(box.read(asset)));
    }
  }
}

// A large asset whose payload cannot be written whole (here a file size limit, as a full disk would) fails with
// the system's error once the writing thread meets it, with no thread left waiting and nothing at the payload
// path or beside it.
TEST(CompressPayload, LargeAssetWhosePayloadCannotBeWrittenFailsAndLeavesNothing) {
  test::Sandbox box;
  // Noise keeps the payload about as large as the asset, well past the 3 MiB limit set below;
  // compressible data might fit under it. The asset is written before the limit is lowered, as it
  // would exceed the limit too.
  const fs::path asset = box.write("big/image.img", noise_bytes(k_large_asset_size + 4 * 1048576));
  struct sigaction ignore {};
  struct sigaction previous {};
  // By default SIGXFSZ ends the process when a write passes the limit. With the signal ignored,
  // the write returns EFBIG and the error path can be tested.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit small = before;
  // Just the soft limit is lowered. The hard limit stays, so an unprivileged process may raise the
  // soft one again.
  small.rlim_cur = 3 * 1048576;
  // Two workers: one thread streams; four: the image is read, written and hashed on threads of their own.
  for (unsigned threads : {2u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    // Set anew on each pass, because the old limit is put back straight after the compression,
    // before any assertion can leave the test.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    LargeAssetContext large(threads);
    Result<Digest> digest = Compressor::create(large).value().compress(asset);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ASSERT_FALSE(digest);
    EXPECT_NE(digest.error().message().find(std::strerror(EFBIG)), std::string::npos) << digest.error().message();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(box.work() / "big"))
      left.push_back(entry.path().filename().string());
    // The asset must be the directory's sole entry, which rules out a partial payload and a
    // leftover temporary file alike.
    EXPECT_EQ(left, std::vector<std::string>{"image.img"});
  }
  ::sigaction(SIGXFSZ, &previous, nullptr);
}

// Unlike a link to another file, which is replaced, a payload name that leads back to the asset is
// an error, and the asset keeps its bytes.
TEST(CompressPayload, PayloadThatIsTheAssetItselfIsRefused) {
  test::Sandbox box;
  fs::path asset = box.write("app.bin", "precious bytes");
  fs::create_symlink("app.bin", box.work() / "app.bin.corvanezstd");
  Result<std::string> hash = compress_payload(asset, test::stdout_lines());
  ASSERT_FALSE(hash);
  EXPECT_NE(hash.error().message().find("is the asset itself"), std::string::npos) << hash.error().message();
  EXPECT_EQ(box.read("app.bin"), "precious bytes");
}

// The process's umask for the life of one test.
class ScopedUmask {
public:
  // umask sets the new mask and returns the old one in a single call; there is no separate way to
  // read it with this function.
  explicit ScopedUmask(mode_t mask) : m_previous(::umask(mask)) {}
  // Running in the destructor restores the mask even when a failed ASSERT returns from the test
  // early.
  ~ScopedUmask() { ::umask(m_previous); }
  // A copy would restore the mask a second time, possibly after another one had been set.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
  mode_t m_previous;
};

// Uses lstat, so a link would be judged by its own mode. The mask 07777 keeps the set-ID and
// sticky bits, so a payload that inherited 04000 from its asset would be noticed.
mode_t permissions_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Nobody may read a payload who may not read its asset: a 0600 secret gave a payload every account could read.
// The payload has the asset's read and write bits from the moment it exists, under its temporary name too, and
// the umask still applies.
TEST(CompressPayload, PayloadIsNoMoreOpenThanItsAsset) {
  test::Sandbox box;
  // Expected mode: the asset's bits without execute and set-ID bits, plus owner read, less the
  // umask. 04755 with umask 022 gives 0644; 0060 gains 0400 to become 0460, and umask 022 leaves
  // 0440.
  const struct {
    mode_t asset;
    mode_t umask;
    mode_t payload;
  } cases[] = {
      {0600, 022, 0600},
      {0640, 022, 0640},
      {0644, 022, 0644},
      {0666, 022, 0644},
      {0666, 002, 0664},
      {0644, 077, 0600},
      {0755, 022, 0644},
      {04755, 022, 0644},
      {0444, 022, 0444},
      // Read through the group (or by root): its owner may still read what it made.
      {0060, 022, 0440},
  };
  LargeAssetContext large(1);
  auto compressor = Compressor::create(large);
  ASSERT_TRUE(compressor);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << "asset " << c.asset << ", umask " << c.umask);
    // With mode 0060 the owner has no read bit, and the owner's bits decide even if the group
    // could read, so an ordinary account cannot open its own file.
    if (c.asset == 0060 && ::geteuid() != 0) continue;
    const ScopedUmask mask(c.umask);
    // The previous pass may have left this file read-only or with other bits, so each case starts
    // from a new one.
    fs::remove(box.work() / "secret");
    const fs::path asset = box.write("secret", "the asset's bytes");
    // chmod ignores the umask, so the asset has exactly the mode in the table whatever mask is in
    // force.
    ASSERT_EQ(::chmod(asset.c_str(), c.asset), 0);
    const fs::path payload = compressed_payload_path(asset);
    ASSERT_TRUE(compressor->compress(asset));
    EXPECT_EQ(permissions_of(payload), c.payload);

    const std::unique_ptr<PendingBatch> staged = PendingBatch::create();
    // Given a batch, the compressor leaves the payload under a temporary name. Its mode is checked
    // there, since a file that is tightened only on publication would be open to others until
    // then.
    ASSERT_TRUE(compressor->compress(asset, ShowProgress::no, Listed::unknown, staged.get()));
    EXPECT_EQ(permissions_of(staged->temporary_name(payload)), c.payload) << "before it is published";
    fs::remove(payload);
  }
}

// Fixed digests check the algorithm; sizes one below, at and one above 256 KiB, and a multiple
// with a remainder, check that no byte is lost or repeated between reads.
TEST(Sha256File, KnownVectorsAndLengthsAcrossTheBuffer) {
  test::Sandbox box;
  const struct {
    std::string data;
    std::string hex;
  } vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& v : vectors) {
    // The same file name is reused with growing content, from 0 up to 1000000 bytes.
    fs::path file = box.write("vector", v.data);
    EXPECT_EQ(sha256_file_hex(file).value(), v.hex) << v.data.size() << " bytes";
  }
  for (std::size_t size : {std::size_t{8191}, std::size_t{8193}, std::size_t{262143}, std::size_t{262144},
                           std::size_t{262145}, std::size_t{3 * 262144 + 17}}) {
    fs::path file = box.write("cross", sample_bytes(size, 3));
    EXPECT_EQ(sha256_file_hex(file).value(), sha256sum_of(box, file)) << size << " bytes";
  }
  Result<std::string> missing = sha256_file_hex(box.work() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), system_error(ENOENT, box.work() / "nope").message());
}

// Here the digest is that of the asset's own bytes, so an empty asset gives the very value the
// compressing test rules out, and no payload file appears.
TEST(HashPayload, HashesTheAssetItselfAndPrints) {
  test::Sandbox box;
  fs::path empty = box.write("empty.bin", "");
  ::testing::internal::CaptureStdout();
  Result<std::string> hash = hash_payload(empty, test::stdout_lines());
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(printed, "Processed file " + empty.string() + "\n");
  EXPECT_FALSE(fs::exists(empty.string() + ".corvanezstd"));

  ::testing::internal::CaptureStdout();
  // The progress line belongs to success: a missing asset must return an error and leave stdout
  // empty.
  Result<std::string> missing = hash_payload(box.work() / "gone", test::stdout_lines());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "nothing printed on failure";
  ASSERT_FALSE(missing);
}

} // namespace
} // namespace cvk::assets
