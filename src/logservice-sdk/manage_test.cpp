#include "logservice-sdk/manage.h"

#include <gtest/gtest.h>

#include "logservice-sdk/manage_test_support.h"

namespace logservicesdk {
namespace {

using testing::GoldenRow;
using testing::ManageHarness;

TEST(ManagePathsTest, SegmentsAndQueriesAreEscaped) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {ResourcePath({}), "/"},
      {ResourcePath({"logstores", "app/index"}), "/logstores/app%2Findex"},
      {ResourcePath({"logstores", "a b", "shards", "0"}), "/logstores/a%20b/shards/0"},
      {ResourcePath({"x?y#z", "%41"}), "/x%3Fy%23z/%2541"},
      {FormQuery({}), ""},
      {FormQuery({{"size", "500"}, {"offset", "0"}}), "?offset=0&size=500"},
      {FormQuery({{"q", "a b&c=d"}, {"empty", ""}}), "?empty=&q=a+b%26c%3Dd"},
      {OrderedQuery({{"to", "2"}, {"from", "1"}}), "?to=2&from=1"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want);
}

TEST(ManageGoldenTest, ClientPathSendsWhatTheCallNames) {
  ManageHarness h;
  h.CheckAll({
      GoldenRow{
          .name = "escaped store name with a JSON body and a further header",
          .call =
              [](Client& c) {
                auto r = Send(
                    c, "proj",
                    {.method = "PUT",
                     .uri = ResourcePath({"logstores", "app/index"}) + FormQuery({{"type", "a b"}}),
                     .headers = HeaderSet::JSONBody,
                     .extra = {{"Accept", "application/json"}},
                     .body = R"({"k":1})"});
                return r ? base::Error() : r.error();
              },
          .method = "PUT",
          .host = "proj.logs.test",
          .target = "/logstores/app%2Findex?type=a+b",
          .headers = HeaderSet::JSONBody,
          .extra = {{"Accept", "application/json"}},
          .body = R"({"k":1})",
      },
  });
}

}  // namespace
}  // namespace logservicesdk
