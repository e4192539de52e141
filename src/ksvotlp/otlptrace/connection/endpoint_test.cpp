/*
 * Runs tables of targets through the domain check and the loopback check, pairing accepted forms
 * with near misses that must be refused.
 */
#include "ksvotlp/otlptrace/connection/endpoint.h"

#include <gtest/gtest.h>

namespace ksvotlp::otlptrace::connection {
namespace {

TEST(EndpointTest, DomainMatchesTheHostSuffixOnly) {
  struct Case {
    std::string endpoint;
    bool in;
  };
  // The trailing-dot case passes because the final dot is stripped before comparing. In
  // "collector:4317/logs.example.com" the cut at the last colon leaves "collector", so a domain in
  // the path cannot match.
  const std::vector<Case> cases = {
      {"logs.example.com:10010", true},           {"cn.Logs.Example.COM:10010", true},
      {"dns:///a.logs.example.com:443", true},    {"logs.example.com.:443", true},
      {"evillogs.example.com:10010", false},      {"logs.example.com.evil.test:10010", false},
      {"collector:4317/logs.example.com", false}, {"[::1]:4317", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EndpointInDomain(c.endpoint, "logs.example.com"), c.in) << c.endpoint;
  }
  EXPECT_FALSE(EndpointInDomain("logs.example.com:1", ""));
}

TEST(EndpointTest, LoopbackTargets) {
  struct Case {
    std::string endpoint;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"localhost:4317", true},
      {"127.0.0.1:4317", true},
      {"127.8.9.1:1", true},
      {"[::1]:4317", true},
      {"unix:///tmp/otel", true},
      {"128.0.0.1:4317", false},
      {"localhost.evil.test:1", false},
      {"10.0.0.1:4317", false},
      {"collector:4317", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackEndpoint(c.endpoint), c.loopback) << c.endpoint;
}

}  // namespace
}  // namespace ksvotlp::otlptrace::connection
