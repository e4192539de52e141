/*
 * Checks that the schema registered with the protobuf runtime agrees with the library's own codec.
 * One test looks the types up by name and follows each Descriptor path through the decompressed
 * schema; the other parses the codec's output with the generated type. The gzip command does the
 * decompression, so the descriptor bytes are judged by a tool other than the code that made them.
 */
#include "logservice-sdk/log_proto.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "logservice-sdk/proto/log.pb.h"
#include "support/files.h"
#include "support/process.h"

namespace logservicesdk {
namespace {

using google::protobuf::DescriptorPool;

// The descriptor bytes, decompressed by the gzip command.
google::protobuf::FileDescriptorProto gunzipped(const std::string& compressed) {
  testsupport::TempDir dir;
  const std::string file = dir.Write("descriptor.gz", compressed);
  google::protobuf::FileDescriptorProto out;
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
  EXPECT_TRUE(out.ParseFromString(testsupport::Shell("gzip -dc " + testsupport::ShellQuote(file))));
  return out;
}

TEST(LogProtoTest, TheSchemaAndItsTypesAreKnownByName) {
  const auto* pool = DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("log.proto");
  ASSERT_NE(file, nullptr) << "log.proto is not registered";
  EXPECT_EQ(file->package(), "ksv");

  struct Case {
    std::string fullName;
    DescriptorInfo info;
  } cases[] = {
      {"ksv.LogContent", Descriptor(LogContent{})},
      {"ksv.Log", Descriptor(Log{})},
      {"ksv.LogTag", Descriptor(LogTag{})},
      {"ksv.LogGroup", Descriptor(LogGroup{})},
      {"ksv.KsvLogPackage", Descriptor(KsvLogPackage{})},
      {"ksv.KsvLogPackageList", Descriptor(KsvLogPackageList{})},
      {"ksv.LogGroupList", Descriptor(LogGroupList{})},
  };
  // Unpacking the first entry is enough, as the loop below requires the others to carry identical
  // bytes.
  const auto schema = gunzipped(cases[0].info.first);
  EXPECT_EQ(schema.name(), "log.proto");
  EXPECT_EQ(schema.package(), "ksv");
  EXPECT_EQ(schema.syntax(), "") << "proto2 leaves the syntax unset";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fullName);
    const auto* type = pool->FindMessageTypeByName(c.fullName);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->file(), file);
    EXPECT_EQ(c.info.first, cases[0].info.first) << "every message carries the file's bytes";
    // Size and range are asserted before the index is used, so a bad path fails the test instead
    // of reading out of bounds.
    ASSERT_EQ(c.info.second.size(), 1u);
    ASSERT_LT(c.info.second[0], schema.message_type_size());
    EXPECT_EQ("ksv." + schema.message_type(c.info.second[0]).name(), c.fullName);
  }
}

// The registered types read what our codec writes, field for field, and print it as our
// String does.
TEST(LogProtoTest, TheRegisteredTypesReadWhatTheCodecWrites) {
  LogGroup g;
  g.Topic = "topic";
  g.Source = "10.0.0.1";
  g.LogTags.push_back(LogTag{"tag", "v", {}});
  Log l;
  l.Time = 1'700'000'000;
  l.Contents.push_back(LogContent{"Message", "hello", {}});
  // An empty but present Value must still be written; without it the generated type would lack a
  // required field and fail to parse.
  l.Contents.push_back(LogContent{"Level", "", {}});
  g.Logs.push_back(l);
  auto bytes = Marshal(g);
  ASSERT_TRUE(bytes) << bytes.error().Text();

  ksv::LogGroup parsed;
  ASSERT_TRUE(parsed.ParseFromString(*bytes));
  EXPECT_TRUE(parsed.IsInitialized());
  EXPECT_EQ(parsed.ShortDebugString(), String(g));
  // Serializing again must give the same bytes, which also pins the codec's field order to the
  // runtime's.
  EXPECT_EQ(parsed.SerializeAsString(), *bytes);
}

}  // namespace
}  // namespace logservicesdk
