/*
 * Drives the two pull calls of a client against a fake service and checks both the request that
 * goes out and what is made of the reply. One helper dresses a body with the headers the decoder
 * reads and another makes a bare LZ4 block, so a case can break one part and leave the rest whole.
 * The fake gives each call the reply scripted for it beforehand. One test takes its data from
 * protoc and Python instead, so it needs both tools on the machine.
 */
#include <gtest/gtest.h>
#include <lz4.h>

#include "base/text/text.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/manage_test_support.h"
#include "support/assertions.h"
#include "support/files.h"
#include "support/process.h"

namespace logservicesdk {
namespace {

using fakes::log_service::Reply;
using testing::GoldenRow;
using testing::ManageHarness;

// A pull reply carrying `body` with the three headers of a pull (an empty value leaves the
// header out).
Reply pullReply(std::string body, std::string rawSize, std::string compressType = "lz4",
                std::string cursor = "next") {
  Reply r{200, {}, std::move(body), "application/x-protobuf"};
  if (!compressType.empty()) r.headers.emplace_back("x-log-compresstype", compressType);
  if (!cursor.empty()) r.headers.emplace_back("x-log-cursor", cursor);
  if (!rawSize.empty()) r.headers.emplace_back("x-log-bodyrawsize", rawSize);
  return r;
}

// Compresses `raw` into one bare LZ4 block, with no frame and no size in front, which is the form
// LZ4_decompress_safe reads. The buffer has the worst-case size from LZ4_compressBound, so the
// compressor cannot run out of room.
std::string lz4Block(std::string_view raw) {
  std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))), '\0');
  int n = LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()),
                               static_cast<int>(out.size()));
  // The unused tail must go: the decoder takes the whole body as the block, and its limit of 255
  // output bytes per input byte is reckoned from the body's size.
  out.resize(static_cast<size_t>(n));
  return out;
}

// The parameters are expected in the order GetLogsBytes adds them, not sorted. The cursor
// "MTA+/w==" must arrive as "MTA%2B%2Fw%3D%3D", and the slash in "app/x" as %2F so that the name
// stays one path segment. A raw size of 0 ends the decoding before LZ4 is called, so an empty body
// will do.
TEST(PullGoldenTest, PullsAskForLz4ProtobufFromTheCursor) {
  ManageHarness h;
  const HeaderMap pullHeaders{{"Accept", "application/x-protobuf"}, {"Accept-Encoding", "lz4"}};
  h.CheckAll({
      {.name = "GetLogsBytes without an end cursor",
       .call =
           [](Client& c) { return c.GetLogsBytes("proj", "app/x", 1, "MTA+/w==", "", 100).err; },
       .method = "GET",
       .host = "proj.logs.test",
       .target = "/logstores/app%2Fx/shards/1?type=logs&cursor=MTA%2B%2Fw%3D%3D&count=100",
       .extra = pullHeaders,
       .reply = pullReply("", "0")},
      {.name = "PullLogs with an end cursor",
       .call =
           [](Client& c) {
             // PullLogs gives a result rather than a value with an error beside it, so ErrorOf
             // takes out the error the table wants.
             return testing::ErrorOf(c.PullLogs("proj", "app", 0, "MTAw", "MjAw", 10));
           },
       .method = "GET",
       .host = "proj.logs.test",
       .target = "/logstores/app/shards/0?type=logs&cursor=MTAw&end_cursor=MjAw&count=10",
       .extra = pullHeaders,
       .reply = pullReply("", "0")},
  });
}

// Log groups written by protoc from text, compressed by Debian's python3-lz4, read back.
TEST(PullLogsTest, DecodesWhatProtocAndPythonLz4Made) {
  testsupport::TempDir dir("pull");
  std::string text;
  for (int i = 0; i < 3; ++i) {
    // The digit of `i` completes the time: "170000000" and "2" make 1700000002. This holds for
    // one-digit values of `i` only.
    text += "LogGroups {\n  Logs {\n    Time: 170000000" + std::to_string(i) +
            "\n    Contents { Key: \"level\" Value: \"info\" }\n"
            "    Contents { Key: \"msg\" Value: \"request served in 12 ms, request served\" }\n"
            "  }\n  Topic: \"t" +
            std::to_string(i) +
            "\"\n  Source: \"10.0.0.1\"\n  LogTags { Key: \"host\" Value: \"h\" }\n}\n";
  }
  std::string textFile = dir.Write("groups.txt", text);
  std::string rawFile = dir.Path("groups.bin");
  std::string blockFile = dir.Path("groups.lz4");
  // protoc reads the text form on its standard input and writes the binary message to its standard
  // output, hence the two redirections.
  testsupport::Shell("protoc --proto_path=" + testsupport::ShellQuote(LOG_PROTO_DIR) +
                     " --encode=ksv.LogGroupList log.proto < " + testsupport::ShellQuote(textFile) +
                     " > " + testsupport::ShellQuote(rawFile));
  // store_size=False matters: by default the Python module puts the raw size in front of the
  // block, and LZ4_decompress_safe would read those bytes as compressed data.
  testsupport::Shell(
      "/usr/bin/python3 -c \"import sys, lz4.block; "
      "open(sys.argv[2], 'wb').write(lz4.block.compress(open(sys.argv[1], 'rb').read(), "
      "store_size=False))\" " +
      testsupport::ShellQuote(rawFile) + " " + testsupport::ShellQuote(blockFile));
  std::string bin = testsupport::ReadFile(rawFile);
  std::string block = testsupport::ReadFile(blockFile);
  ASSERT_FALSE(bin.empty());
  // A block no smaller than its input could consist of literals alone. The near-identical groups
  // make the decoder copy from earlier output too.
  ASSERT_LT(block.size(), bin.size()) << "the block should really be compressed";

  ManageHarness h;
  // The reply's cursor differs from the "MTAw" of the request, so the check below shows that the
  // next cursor comes from the header.
  h.fake.Script({pullReply(block, std::to_string(bin.size()), "lz4", "MjAw")});
  auto pulled = h.client->PullLogs("proj", "app", 0, "MTAw", "", 10);
  ASSERT_OK(pulled);
  EXPECT_EQ(pulled->nextCursor, "MjAw");
  ASSERT_EQ(pulled->gl.LogGroups.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const LogGroup& g = pulled->gl.LogGroups[static_cast<size_t>(i)];
    EXPECT_EQ(g.GetTopic(), "t" + std::to_string(i));
    EXPECT_EQ(g.GetSource(), "10.0.0.1");
    ASSERT_EQ(g.Logs.size(), 1u);
    EXPECT_EQ(g.Logs[0].GetTime(), 1700000000u + static_cast<uint32_t>(i));
    ASSERT_EQ(g.Logs[0].Contents.size(), 2u);
    EXPECT_EQ(g.Logs[0].Contents[1].GetValue(), "request served in 12 ms, request served");
    ASSERT_EQ(g.LogTags.size(), 1u);
    EXPECT_EQ(g.LogTags[0].GetKey(), "host");
  }
}

// Sends each reply through both forms of the pull. GetLogsBytes may return a cursor or output
// along with its error, and the table pins down which; PullLogs gives only the error.
TEST(PullLogsTest, RepliesThatCannotBeRead) {
  // 'x' is 0x78, which protobuf reads as the tag of field 15 with a varint, and also as the
  // one-byte value 120. An even length therefore makes 2000 whole fields; an odd one would end on
  // a tag without a value and fail PullLogs.
  const std::string raw(4000, 'x');
  const std::string block = lz4Block(raw);
  // One byte above the limit: a block of 30 bytes, say, may announce up to 7650, so 7651 is
  // refused before any allocation.
  const std::string tooBig = std::to_string(block.size() * 255 + 1);
  struct Case {
    std::string name;
    Reply reply;
    std::string error;       // a part of the error text; empty: success
    std::string nextCursor;  // what comes back with it
    // Counts on failure as well. A block that holds 4000 of 4001 announced bytes leaves the output
    // cut to 4000, while a malformed one leaves the buffer at its announced 100. That row's eight
    // 0xff bytes could hold up to 2040, so it passes the size check and fails in the decoder
    // itself.
    size_t outSize;
  } cases[] = {
      {"whole block", pullReply(block, "4000"), "", "next", 4000},
      {"empty pull leaves the body alone", pullReply("not lz4", "0"), "", "next", 0},
      {"no compression header", pullReply(block, "4000", ""),
       "can't find 'x-log-compresstype' header", "", 0},
      {"compression named in capitals", pullReply(block, "4000", "LZ4"),
       "unexpected compress type:LZ4", "", 0},
      {"no cursor", pullReply(block, "4000", "lz4", ""), "can't find 'x-log-cursor' header", "", 0},
      {"no raw size", pullReply(block, ""), "can't find 'x-log-bodyrawsize' header", "next", 0},
      {"raw size not a number", pullReply(block, "4k"), "invalid syntax", "", 0},
      {"negative raw size", pullReply(block, "-1"), "cannot hold", "", 0},
      {"more than the block can hold", pullReply(block, tooBig), "cannot hold", "", 0},
      {"huge raw size", pullReply(block, "9223372036854775807"), "cannot hold", "", 0},
      {"block shorter than announced", pullReply(block, "4001"), "holds 4000 bytes", "next", 4000},
      {"malformed block", pullReply(std::string(8, '\xff'), "100"), "malformed", "next", 100},
  };
  ManageHarness h;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    h.fake.Script({k.reply});
    auto got = h.client->GetLogsBytes("proj", "app", 0, "MTAw", "", 10);
    EXPECT_EQ(got.value.nextCursor, k.nextCursor);
    EXPECT_EQ(got.value.out.size(), k.outSize);
    if (k.error.empty()) {
      EXPECT_FALSE(got.err) << got.err.Text();
      // The empty pull succeeds with no output, so there is nothing to compare with `raw`.
      if (k.outSize) {
        EXPECT_EQ(got.value.out, raw);
      }
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_NE(got.err.Text().find(k.error), std::string::npos) << got.err.Text();
    }
    // The decoded form passes every failure on with nothing else.
    h.fake.Script({k.reply});
    // The first call has used up its reply, which is why the same one is scripted again.
    auto pulled = h.client->PullLogs("proj", "app", 0, "MTAw", "", 10);
    if (k.error.empty()) {
      // 4000 'x' bytes read as unknown varint fields: a list without groups.
      ASSERT_OK(pulled);
      EXPECT_TRUE(pulled->gl.LogGroups.empty());
      EXPECT_EQ(pulled->nextCursor, "next");
    } else {
      EXPECT_FALSE(pulled);
    }
  }
}

// Here the LZ4 step succeeds, since the block gives exactly the 3 bytes announced. The failure
// comes from Unmarshal, and PullLogs hands its error on unchanged. The bytes open field 1 with a
// length of 5 but only one byte follows.
TEST(PullLogsTest, DataThatIsNoLogGroupListFailsTheDecodedForm) {
  ManageHarness h;
  const std::string truncated("\x0a\x05\x0a", 3);  // a group announced longer than it is
  h.fake.Script({pullReply(lz4Block(truncated), "3")});
  auto pulled = h.client->PullLogs("proj", "app", 0, "MTAw", "", 10);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().Text(), "unexpected EOF");
}

}  // namespace
}  // namespace logservicesdk
