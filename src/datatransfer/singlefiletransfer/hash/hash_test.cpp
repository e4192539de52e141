/*
 * Checks the CRC-64 and SHA-1 code against fixed values and against the xz and sha1sum commands,
 * run on files in a temporary folder. The CRC tests continue a checksum over pieces, join the
 * checksums of separate blocks and read the decimal text form. The SHA-1 tests stop at an offset,
 * save the state, resume it directly or through the client's SHA1CTX, and expect the digest of one
 * unbroken pass. Inconsistent states, unreadable descriptors and a cancelled context must give
 * errors.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/error/system_error.h"
#include "base/fs/fs.h"
#include "datatransfer/singlefiletransfer/hash/crc64.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"
#include "datatransfer/singlefiletransfer/test_support.h"
#include "support/files.h"
#include "support/process.h"
#include "zel-sdk/client/models.h"

namespace datatransfer::singlefiletransfer::hash {
namespace {

namespace fs = std::filesystem;

constexpr auto randomBytes = testing_support::RandomBytes;

// The CRC-64 values xz stores per block ("CheckVal" of `xz -lvv`, in hexadecimal), in block
// order.
std::vector<uint64_t> xzBlockChecks(const std::string& file, size_t blockSize) {
  const std::string q = testsupport::ShellQuote(file);
  const std::string qxz = testsupport::ShellQuote(file + ".xz");
  // The block size makes xz store one check per block, and the listing runs only if the
  // compression succeeded.
  std::string listing =
      testsupport::Shell("xz --check=crc64 --block-size=" + std::to_string(blockSize) + " -z -c " +
                         q + " > " + qxz + " && xz -lvv " + qxz);
  std::vector<uint64_t> checks;
  std::istringstream in(listing);
  std::string line;
  bool inBlocks = false;
  while (std::getline(in, line)) {
    if (line.find("CheckVal") != std::string::npos) {
      inBlocks = true;
      continue;
    }
    if (!inBlocks) continue;
    std::istringstream cols(line);
    std::vector<std::string> w;
    for (std::string s; cols >> s;) w.push_back(s);
    // A block row has the check's name in its eighth column and the value in its ninth. The first
    // line after the heading that does not fit ends the table, so later parts of the listing are
    // not taken for blocks.
    if (w.size() < 9 || w[7] != "CRC64") break;
    const std::string& hex = w[8];
    checks.push_back(std::stoull(hex, nullptr, 16));
  }
  return checks;
}

TEST(CRC64, CheckValueOfTheCatalogue) {
  EXPECT_EQ(CRC64("123456789"), 0x995DC9BBDF1939FAull);
  EXPECT_EQ(CRC64(""), 0u);
  // Continuing a CRC over a second piece gives the CRC of both.
  EXPECT_EQ(CRC64(CRC64(0, "1234", 4), "56789", 5), 0x995DC9BBDF1939FAull);
  // The pieces meet after five bytes here and after four above; the result must not depend on the
  // split.
  Crc64 running;
  running.Update("12345", 5);
  running.Update("6789", 4);
  EXPECT_EQ(running.Sum64(), 0x995DC9BBDF1939FAull);
}

TEST(CRC64, BlocksAndTheirCombinationMatchXz) {
  testsupport::TempDir dir;
  const size_t blockSize = 65'536 + 17;  // blocks that do not fall on 64-byte boundaries
  // Five blocks of 65,553 bytes and a last one of 1,000: 328,765 bytes, hence the six checks
  // expected below.
  const std::string data = randomBytes(5 * blockSize + 1'000, 7);
  std::string file = dir.Write("data.bin", data);

  std::vector<uint64_t> checks = xzBlockChecks(file, blockSize);
  ASSERT_EQ(checks.size(), 6u) << "xz -lvv gave no block list";
  // With a block as long as the file, xz writes a single block whose check covers all the data.
  // This overwrites the earlier .xz file, whose checks are already in memory.
  std::vector<uint64_t> whole = xzBlockChecks(file, data.size());
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(CRC64(data), whole[0]);

  uint64_t combined = 0;
  for (size_t i = 0; i < checks.size(); i++) {
    // substr cuts the last block to its 1,000 bytes, so the combination must be given
    // block.size(), not blockSize.
    std::string_view block = std::string_view(data).substr(i * blockSize, blockSize);
    EXPECT_EQ(CRC64(block), checks[i]) << "block " << i;
    combined = i == 0 ? checks[0] : CRC64Combine(combined, checks[i], block.size());
  }
  EXPECT_EQ(combined, whole[0]);
}

TEST(CRC64, CombineOfEverySplit) {
  const std::string data = randomBytes(3 * 1'048'576 + 5, 11);
  const uint64_t whole = CRC64(data);
  // The cuts at 0 and at the full size leave one side empty, whose CRC is 0.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{1'048'576},
                     data.size() - 1, data.size()}) {
    std::string_view a = std::string_view(data).substr(0, cut);
    std::string_view b = std::string_view(data).substr(cut);
    EXPECT_EQ(CRC64Combine(CRC64(a), CRC64(b), b.size()), whole) << "cut at " << cut;
  }
  // A second block of no bytes returns the first CRC as it is; 0x5678 is not looked at.
  EXPECT_EQ(CRC64Combine(0x1234, 0x5678, 0), 0x1234u);
  // Two 6-byte texts joined into one.
  EXPECT_EQ(CRC64Combine(CRC64("hello "), CRC64("world!"), 6), CRC64("hello world!"));
}

TEST(CRC64, DecimalText) {
  EXPECT_EQ(CRC64Text(0x995DC9BBDF1939FAull), "11051210869376104954");
  struct Case {
    std::string text;
    uint64_t want;
  };
  // 18446744073709551615 is the largest 64-bit value and one more overflows to 0. Rejected text
  // and a real "0" give the same result, so a caller cannot tell them apart.
  for (const Case& c : std::vector<Case>{{"11051210869376104954", 0x995DC9BBDF1939FAull},
                                         {"18446744073709551615", UINT64_MAX},
                                         {"0", 0},
                                         {"", 0},
                                         {"18446744073709551616", 0},
                                         {"-1", 0},
                                         {" 12", 0},
                                         {"12x", 0}}) {
    EXPECT_EQ(ParseCRC64(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(Sha1, ResumedFromASavedStateGivesSha1sum) {
  testsupport::TempDir dir;
  const std::string data = randomBytes(2 * 1'048'576 + 333, 3);
  std::string file = dir.Write("data.bin", data);
  // sha1sum prints the 40 hexadecimal digits first and the file name after them.
  std::string want = testsupport::Shell("sha1sum " + testsupport::ShellQuote(file)).substr(0, 40);
  ASSERT_EQ(want.size(), 40u);

  Sha1 whole;
  whole.Update(data);
  EXPECT_EQ(whole.HexSum(), want);

  // A state taken at any offset, block boundary or not, and resumed, hashes on to the same
  // digest as one pass.
  for (size_t offset :
       {size_t{0}, size_t{1}, size_t{64}, size_t{1'048'576}, size_t{1'048'600}, data.size()}) {
    Sha1 head;
    head.Update(data.data(), offset);
    Sha1State saved = head.State();
    EXPECT_EQ(saved.len, offset);
    // The waiting bytes are what is left after whole 64-byte blocks: offset 1,048,600 is 16,384
    // blocks and 24 bytes, so nx is 24.
    EXPECT_EQ(saved.nx, static_cast<int>(offset % 64));
    auto resumed = Sha1::Resume(saved);
    ASSERT_TRUE(resumed) << resumed.error().Text();
    // At the last offset no bytes remain, so the digest must come from the saved state alone.
    resumed->Update(data.data() + offset, data.size() - offset);
    EXPECT_EQ(resumed->HexSum(), want) << "offset " << offset;
  }
}

TEST(Sha1, OfAWholeFileAsTheServiceWritesIt) {
  testsupport::TempDir dir;
  // FileSha1 reads through a buffer of 512 KiB: these sizes need no data read, exactly one full
  // buffer, and two full ones with 5 bytes over.
  for (size_t size : {size_t{0}, size_t{512 * 1024}, size_t{512 * 1024 * 2 + 5}}) {
    SCOPED_TRACE(size);
    const std::string file = dir.Write("f" + std::to_string(size), randomBytes(size, 5));
    std::string want = testsupport::Shell("sha1sum " + testsupport::ShellQuote(file)).substr(0, 40);
    // sha1sum writes lower case, FileSha1 upper case.
    for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const base::fs::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // From the file's start, wherever the descriptor's offset stands.
    (void)::lseek(fd.Get(), 0, SEEK_END);
    auto got = FileSha1(base::Context(), fd.Get(), file);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, want);
  }
  // A folder can be opened but not read, so the failure comes from the read itself and must
  // surface as a system error, not as the digest of no data.
  const base::fs::Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto unreadable = FileSha1(base::Context(), folder.Get(), dir.path().string());
  ASSERT_FALSE(unreadable);
  EXPECT_NE(base::As<base::SystemError>(unreadable.error()), nullptr) << unreadable.error().Text();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  cancel();
  // Even the empty file is refused, because the context is checked before the first read.
  const base::fs::Fd f0(::open(dir.Path("f0").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(FileSha1(ctx, f0.Get(), dir.Path("f0")));
}

TEST(Sha1, DriveServiceFormOfAState) {
  const std::string data = randomBytes(3 * 1'048'576, 5);
  // The first part's state holds the initial values at offset 0.
  auto first = ToSha1Ctx(Sha1().State(), 0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->H);
  std::vector<int64_t> h;
  // A missing word shows up as -1, which no 32-bit word can equal.
  for (auto& w : *first->H) h.push_back(w.value_or(-1));
  EXPECT_EQ(h, (std::vector<int64_t>{1732584193, 4023233417, 2562383102, 271733878, 3285377520}));
  EXPECT_EQ(first->PartOffset, 0);

  // The state of part k travels as its chaining values and offset; the receiver resumes it.
  const int64_t partSize = 1'048'576;
  Sha1 running;
  // Two whole parts are a multiple of 64 bytes, so nothing waits in the state and it can be
  // converted.
  running.Update(data.data(), 2 * partSize);
  auto ctx = ToSha1Ctx(running.State(), 2 * partSize);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->PartOffset, 2 * partSize);
  auto st = FromSha1Ctx(*ctx);
  ASSERT_TRUE(st);
  auto resumed = Sha1::Resume(*st);
  ASSERT_TRUE(resumed);
  resumed->Update(data.data() + 2 * partSize, partSize);
  Sha1 whole;
  whole.Update(data);
  EXPECT_EQ(resumed->HexSum(), whole.HexSum());
  // Copies go on independently.
  Sha1 copy = running;
  copy.Update("x");
  EXPECT_EQ(running.Length(), static_cast<uint64_t>(2 * partSize));
}

TEST(Sha1, StatesThatCannotStandRejected) {
  Sha1 s;
  s.Update("abc");
  // Three bytes still wait here, and the converted form has only the chaining values and the
  // offset to carry.
  EXPECT_FALSE(ToSha1Ctx(s.State(), 3)) << "a partial block cannot travel";
  Sha1State bad = s.State();
  // The length is 3, so only nx = 3 agrees with it; 64 below is also outside the range of 0 to 63.
  bad.nx = 5;
  EXPECT_FALSE(Sha1::Resume(bad));
  bad.nx = 64;
  EXPECT_FALSE(Sha1::Resume(bad));

  zelsdk::client::SHA1CTX ctx;
  EXPECT_FALSE(FromSha1Ctx(ctx)) << "no chaining values";
  ctx.SetH(std::make_shared<std::vector<std::optional<int64_t>>>(5, int64_t{1}));
  // 100 is one block and 36 bytes; 128 below is exactly two blocks.
  ctx.SetPartOffset(100);
  EXPECT_FALSE(FromSha1Ctx(ctx)) << "not a block boundary";
  ctx.SetPartOffset(128);
  EXPECT_TRUE(FromSha1Ctx(ctx));
  (*ctx.H)[2] = int64_t{1} << 32;
  // 2^32 is the first value too large for a chaining word.
  EXPECT_FALSE(FromSha1Ctx(ctx)) << "beyond 32 bits";
}

}  // namespace
}  // namespace datatransfer::singlefiletransfer::hash
