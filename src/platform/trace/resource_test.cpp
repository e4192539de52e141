/*
 * Checks merging and environment parsing, including the order of the resulting attributes. The
 * environment is a map handed in through the lookup function, so the tests do not depend on the
 * real process environment.
 */
#include "platform/trace/resource.h"

#include <gtest/gtest.h>

#include <map>

namespace platform::trace {
namespace {

TEST(ResourceTest, MergeLetsTheSecondWinAndRefusesConflictingSchemas) {
  // The two share service.name, so 2 + 2 attributes merge into 3: the shared key keeps its first
  // place with the new value, and x is appended.
  Resource a{{{"service.name", std::string("a")}, {"host.name", std::string("h")}}, "s1"};
  Resource b{{{"service.name", std::string("b")}, {"x", int64_t{1}}}, ""};
  auto [m, err] = MergeResources(a, b);
  EXPECT_FALSE(err);
  EXPECT_EQ(m.schemaURL, "s1");
  ASSERT_EQ(m.attributes.size(), 3u);
  EXPECT_EQ(m.attributes[0].value, AttributeValue(std::string("b")));
  EXPECT_EQ(m.attributes[2].key, "x");

  // Now both URLs are set and differ, which must give the error and a resource with nothing of
  // either side.
  b.schemaURL = "s2";
  auto [conflict, err2] = MergeResources(a, b);
  EXPECT_TRUE(err2);
  EXPECT_TRUE(conflict.attributes.empty());
  EXPECT_TRUE(conflict.schemaURL.empty());
}

TEST(ResourceTest, FromTheEnvironment) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<Attribute> want;
    bool err = false;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, {}},
      {"pairs trimmed and decoded",
       {{"OTEL_RESOURCE_ATTRIBUTES", " a = 1 ,b=x%20y"}},
       {{"a", std::string("1")}, {"b", std::string("x y")}}},
      {"the service name variable wins",
       {{"OTEL_RESOURCE_ATTRIBUTES", "service.name=one,k=v"}, {"OTEL_SERVICE_NAME", "two"}},
       {{"service.name", std::string("two")}, {"k", std::string("v")}}},
      {"a malformed pair is skipped and reported",
       {{"OTEL_RESOURCE_ATTRIBUTES", "good=1,bad,=x"}},
       {{"good", std::string("1")}},
       true},
  };
  for (const auto& c : cases) {
    // An unset variable reads as an empty string, which the parser treats as absent.
    auto [r, err] = ResourceFromEnv([&](const std::string& k) {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    });
    // Vector comparison makes the order count: in the service name case the overridden attribute
    // must still come first.
    EXPECT_EQ(r.attributes, c.want) << c.name;
    EXPECT_EQ(bool(err), c.err) << c.name;
    EXPECT_TRUE(r.schemaURL.empty()) << c.name;
  }
}

}  // namespace
}  // namespace platform::trace
