/*
 * Checks the log group codec against hand-worked bytes, exact error texts and the protoc tool. A
 * small group is encoded, compared and decoded back; other tests feed raw bytes to Unmarshal to
 * probe varint width, unknown fields, repeats and nested groups. A base::Error is true when it
 * holds a failure, so ASSERT_FALSE on Unmarshal means decoding succeeded. A tag byte is the field
 * number shifted left by three plus the wire type, so 0x1A is field 3, length-delimited.
 */
#include "logservice-sdk/log_pb.h"

#include <gtest/gtest.h>

#include <string>

#include "support/files.h"
#include "support/process.h"

namespace logservicesdk {
namespace {

// Takes int rather than char, since a braced list rejects a constant such as 0x80 where char is
// signed.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

LogContent pair(std::string k, std::string v) { return LogContent{std::move(k), std::move(v), {}}; }

LogGroup smallGroup() {
  LogGroup g;
  g.Topic = "t";
  Log l;
  l.Time = 1;
  l.Contents.push_back(pair("k", "v"));
  g.Logs.push_back(l);
  return g;
}

TEST(LogPbTest, GoldenBytesOfASmallGroup) {
  auto out = Marshal(smallGroup());
  ASSERT_TRUE(out) << out.error().Text();
  // The log's payload is 10 bytes: 08 01 for Time, then 12 06 and six bytes of Key and Value. With
  // its own tag and length it takes 12, and Topic adds 3, giving 15. The log comes first because
  // fields go out by number, not in the order they were set.
  EXPECT_EQ(*out, bytes({0x0A, 0x0A, 0x08, 0x01, 0x12, 0x06, 0x0A, 0x01, 0x6B, 0x12, 0x01, 0x76,
                         0x1A, 0x01, 0x74}));
  EXPECT_EQ(Size(smallGroup()), 15u);

  LogGroup back;
  ASSERT_FALSE(Unmarshal(back, *out));
  EXPECT_EQ(back.GetTopic(), "t");
  ASSERT_EQ(back.Logs.size(), 1u);
  EXPECT_EQ(back.Logs[0].GetTime(), 1u);
  EXPECT_EQ(back.Logs[0].Contents[0].GetValue(), "v");
  EXPECT_EQ(String(back), "Logs { Time: 1 Contents { Key: \"k\" Value: \"v\" } } Topic: \"t\"");
}

TEST(LogPbTest, PresenceNotEmptinessDecidesWhatIsWritten) {
  LogGroup g;
  EXPECT_EQ(*Marshal(g), "");
  g.Topic = "";
  EXPECT_EQ(*Marshal(g), bytes({0x1A, 0x00}));
  EXPECT_FALSE(Unmarshal(g, ""));
}

TEST(LogPbTest, MissingRequiredFieldsFailTheWholeGroup) {
  // One group lacks a field one level down, the other two levels down; both must fail the outer
  // Marshal with the same error.
  LogGroup noTime = smallGroup();
  noTime.Logs[0].Time.reset();
  LogGroup noValue = smallGroup();
  noValue.Logs[0].Contents[0].Value.reset();
  for (const LogGroup& g : {noTime, noValue}) {
    auto out = Marshal(g);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), ErrRequiredNotSet);
  }
  KsvLogPackage p;
  EXPECT_EQ(Marshal(p).error(), ErrRequiredNotSet);

  // Decoding zero bytes: a group is fine, a message with required fields is not.
  LogContent c;
  LogTag t;
  Log l;
  EXPECT_EQ(Unmarshal(c, ""), ErrRequiredNotSet);
  EXPECT_EQ(Unmarshal(t, ""), ErrRequiredNotSet);
  EXPECT_EQ(Unmarshal(l, ""), ErrRequiredNotSet);
  EXPECT_EQ(Unmarshal(p, ""), ErrRequiredNotSet);
}

TEST(LogPbTest, VarintFieldsKeepTheirLowBitsAndSign) {
  // Time with 33 significant bits decodes to its low 32 bits.
  Log l;
  // The last byte contributes 0x10 << 28, which is 2^32, and the first contributes 1, so the full
  // value is 2^32 + 1.
  ASSERT_FALSE(Unmarshal(l, bytes({0x08, 0x81, 0x80, 0x80, 0x80, 0x10})));
  EXPECT_EQ(l.GetTime(), 1u);

  KsvLogPackage p;
  p.Data = "";
  p.UncompressSize = -5;
  auto out = Marshal(p);
  ASSERT_TRUE(out);
  // Two bytes for the empty but present Data, one for the tag of UncompressSize and ten for its
  // value: a negative int32 is sign-extended to 64 bits before it becomes a varint.
  EXPECT_EQ(out->size(), 2u + 1 + 10);
  KsvLogPackage back;
  ASSERT_FALSE(Unmarshal(back, *out));
  EXPECT_EQ(back.GetUncompressSize(), -5);
  EXPECT_TRUE(back.Data.has_value());
}

TEST(LogPbTest, UnknownFieldsAreKeptAndWrittenLast) {
  // Field 1 (a log), unknown field 7 (varint 5), field 3 (topic).
  std::string log = *Marshal(smallGroup().Logs[0]);
  // The log encodes to 10 bytes, so its length fits the single byte written here; from 128 on it
  // would need a longer varint.
  std::string in = bytes({0x0A, static_cast<int>(log.size())}) + log + bytes({0x38, 0x05}) +
                   bytes({0x1A, 0x01, 0x74});
  LogGroup g;
  ASSERT_FALSE(Unmarshal(g, in));
  EXPECT_EQ(g.unknownFields, bytes({0x38, 0x05}));
  std::string again = *Marshal(g);
  EXPECT_EQ(again.substr(again.size() - 2), bytes({0x38, 0x05}));
  EXPECT_EQ(Size(g), again.size());
}

TEST(LogPbTest, RepeatedOccurrences) {
  std::string log = *Marshal(smallGroup().Logs[0]);
  std::string field = bytes({0x0A, static_cast<int>(log.size())}) + log;
  LogGroup g;
  ASSERT_FALSE(Unmarshal(g, field + field + bytes({0x1A, 0x01, 'a', 0x1A, 0x01, 'b'})));
  EXPECT_EQ(g.Logs.size(), 2u);
  EXPECT_EQ(g.GetTopic(), "b");
}

TEST(LogPbTest, DecodeErrors) {
  // In the overflow case the length varint runs past the ten bytes a 64-bit value can take; in the
  // negative case it is exactly ten bytes with all 64 bits set, which reads as -1. The nested
  // error is a two-byte log whose Time varint is cut off, and its text comes back unchanged. 0x3B
  // and 0x3C open and close a group with field number 7.
  struct Case {
    const char* name;
    std::string in;
    std::string text;
  } cases[] = {
      {"length past the end", bytes({0x1A, 0x05, 'a'}), "unexpected EOF"},
      {"input ends inside a varint", bytes({0x1A, 0x80}), "unexpected EOF"},
      {"tag 0", bytes({0x00}), "proto: LogGroup: illegal tag 0 (wire type 0)"},
      {"end group", bytes({0x0C}), "proto: LogGroup: wiretype end group for non-group"},
      {"wrong wire type", bytes({0x28, 0x01}), "proto: wrong wireType = 0 for field MachineUUID"},
      {"varint too long",
       bytes({0x1A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "proto: integer overflow"},
      {"negative length", bytes({0x1A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "proto: negative length found during unmarshaling"},
      {"unknown wire type 6", bytes({0x3E}), "proto: illegal wireType 6"},
      {"unknown fixed64 cut short", bytes({0x39, 0x01, 0x02}), "unexpected EOF"},
      {"nested error travels up", bytes({0x0A, 0x02, 0x08, 0x80}), "unexpected EOF"},
      {"nested required field", bytes({0x0A, 0x00}), "proto: required field not set"},
      // A reply of start-group tags only: skipping it must neither recurse once per tag nor
      // walk past the bound.
      {"unknown groups nested without end", std::string(200000, '\x3B'),
       "proto: groups nested more than 100 deep"},
      {"unknown groups nested one past the bound",
       std::string(kMaxGroupDepth + 1, '\x3B') + std::string(kMaxGroupDepth + 1, '\x3C'),
       "proto: groups nested more than 100 deep"},
      {"unknown group without its end", bytes({0x3B, 0x08, 0x01}), "unexpected EOF"},
      {"fixed64 inside an unknown group cut short", bytes({0x3B, 0x39, 0x01}), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    // A fresh group per case, as a failed Unmarshal keeps what it had already taken in.
    LogGroup g;
    base::Error err = Unmarshal(g, c.in);
    EXPECT_EQ(err.Text(), c.text) << c.name;
  }
  KsvLogPackage p;
  EXPECT_EQ(Unmarshal(p, bytes({0x00})).Text(),
            "proto: KsvLogPackage: illegal tag 0 (wire type 0)");
  Log l;
  EXPECT_EQ(Unmarshal(l, bytes({0x0A, 0x00})).Text(), "proto: wrong wireType = 2 for field Time");
}

TEST(LogPbTest, UnknownGroupsAreSkippedWhole) {
  // Field 7 as a group holding a varint field, then its end tag, then the topic.
  LogGroup g;
  // The inner 08 01 belongs to the group, so it must not be taken for a Logs entry with the wrong
  // wire type.
  ASSERT_FALSE(Unmarshal(g, bytes({0x3B, 0x08, 0x01, 0x3C, 0x1A, 0x01, 'x'})));
  EXPECT_EQ(g.GetTopic(), "x");
  EXPECT_EQ(g.unknownFields, bytes({0x3B, 0x08, 0x01, 0x3C}));

  // Nested to the bound and closed again: skipped whole, every byte kept.
  const std::string deep = std::string(kMaxGroupDepth, '\x3B') + bytes({0x08, 0x01}) +
                           std::string(kMaxGroupDepth, '\x3C');
  LogGroup d;
  ASSERT_FALSE(Unmarshal(d, deep + bytes({0x1A, 0x01, 'y'})));
  EXPECT_EQ(d.GetTopic(), "y");
  EXPECT_EQ(d.unknownFields, deep);
}

// The bytes read by protoc against a schema written from the format.
TEST(LogPbTest, ProtocDecodesTheEncoding) {
  LogGroup g = smallGroup();
  g.Source = "10.0.0.1";
  // The accented letter is two bytes of UTF-8, which protoc prints as the octal escapes \303\251.
  g.Logs[0].Contents.push_back(pair("Message", "h\xC3\xA9llo"));
  LogTag tag{"tk", "tv", {}};
  g.LogTags.push_back(tag);
  auto out = Marshal(g);
  ASSERT_TRUE(out);

  testsupport::TempDir tmp("log_pb");
  std::string in = tmp.Write("group.bin", *out);
  std::string text =
      testsupport::Shell("protoc --proto_path=" + testsupport::ShellQuote(LOG_PROTO_DIR) +
                         " --decode=ksv.LogGroup log.proto < " + testsupport::ShellQuote(in));
  EXPECT_EQ(text,
            "Logs {\n  Time: 1\n  Contents {\n    Key: \"k\"\n    Value: \"v\"\n  }\n"
            "  Contents {\n    Key: \"Message\"\n    Value: \"h\\303\\251llo\"\n  }\n}\n"
            "Topic: \"t\"\nSource: \"10.0.0.1\"\nLogTags {\n  Key: \"tk\"\n  Value: \"tv\"\n}\n");
}

}  // namespace
}  // namespace logservicesdk
