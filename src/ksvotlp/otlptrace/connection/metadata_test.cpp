/*
 * Feeds a mix of good and bad entries through the filter and checks both halves of its result, the
 * kept map and the error text.
 */
#include "ksvotlp/otlptrace/connection/metadata.h"

#include <gtest/gtest.h>

namespace ksvotlp::otlptrace::connection {
namespace {

TEST(MetadataTest, KeysAndValuesGrpcRefusesAreDroppedAndNamed) {
  const std::map<std::string, std::string> md = {
      {"x-ksv-otel-ak-id", "AKID"},
      {"x-ksv-otel-ak-secret", "line\nbreak"},  // control character in a value
      {"X-Upper", "v"},
      {"grpc-timeout", "1S"},
      {"", "empty key"},
      {"x-token-bin", std::string("\x00\xff", 2)},  // binary values are allowed
      {"has space", "v"},
  };
  auto [ok, err] = ValidMetadata(md);
  EXPECT_EQ(ok, (std::map<std::string, std::string>{{"x-ksv-otel-ak-id", "AKID"},
                                                    {"x-token-bin", std::string("\x00\xff", 2)}}));
  ASSERT_TRUE(err);
  // The names come in byte order, so "X-Upper" precedes the lower-case keys, and the empty key
  // counts as printable and shows as a pair of quotes.
  EXPECT_EQ(err.Text(),
            "invalid grpc metadata dropped: \"\", \"X-Upper\", \"grpc-timeout\", \"has space\", "
            "\"x-ksv-otel-ak-secret\"");
  // "line" occurs only in the refused secret's value.
  EXPECT_EQ(err.Text().find("line"), std::string::npos);  // no value is shown

  auto [all, none] = ValidMetadata({{"x-ksv-otel-project", "p"}});
  EXPECT_FALSE(none);
  EXPECT_EQ(all.size(), 1u);
}

}  // namespace
}  // namespace ksvotlp::otlptrace::connection
