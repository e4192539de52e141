#include "platform/diagnostics/diagnostics.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace platform::diagnostics {
namespace {

TEST(Diagnostics, PagesServeOnLoopbackUnderTheirPrefix) {
  Listener listener("version: test\n");
  ASSERT_FALSE(listener.Start("127.0.0.1", 0));
  httplib::Client client("127.0.0.1", listener.Port());
  struct Case {
    const char* path;
    const char* contains;
  };
  const Case cases[] = {
      {"/debug/pprof/", "threads"},
      {"/debug/pprof/threads", "threads: "},
      {"/debug/pprof/memory", "VmRSS:"},
      {"/debug/pprof/build", "version: test"},
  };
  for (const auto& c : cases) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_NE(res->body.find(c.contains), std::string::npos) << c.path << ": " << res->body;
  }
  auto other = client.Get("/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST(Diagnostics, APortInUseIsAnError) {
  Listener first("");
  ASSERT_FALSE(first.Start("127.0.0.1", 0));
  Listener second("");
  EXPECT_TRUE(second.Start("127.0.0.1", first.Port()));
}

}  // namespace
}  // namespace platform::diagnostics
