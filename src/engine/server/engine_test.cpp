/*
 * Checks that ApplySettings carries the public endpoint domain from a settings file, loaded
 * through a Store, to the telemetry provider's process-wide setting.
 */
#include "engine/server/engine.h"

#include <gtest/gtest.h>

#include "datatransfer/config/config.h"
#include "ksvotlp/provider/provider.h"
#include "support/files.h"
#include "support/scoped.h"

namespace engine::server {
namespace {

TEST(ApplySettingsTest, TheSettingsFileGivesTheTelemetryProviderItsPublicEndpointDomain) {
  struct Case {
    std::string file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ksvpublicendpointdomain = \"logs.example.com\"\n", "logs.example.com"},
      {"", ""},  // none set: no endpoint lies in the public domain
  };
  // The starting value equals neither expected one, so a case cannot pass on it by chance.
  testsupport::ScopedSetting restore(ksvotlp::provider::PublicEndpointDomain,
                                     ksvotlp::provider::SetPublicEndpointDomain,
                                     std::string("before.example.net"));
  for (const auto& c : cases) {
    // A new folder and Store for each case keep the first case's file out of the second.
    testsupport::TempDir dir("dt-engine-settings");
    dir.Write("datatransfer.toml", c.file);
    datatransfer::config::CommandLine options;
    options.dataPath = dir.path().string();
    datatransfer::config::Store store;
    // An Error converts to true when it holds a failure, so false means the file loaded.
    ASSERT_FALSE(store.Init(options));
    ApplySettings(store);
    EXPECT_EQ(ksvotlp::provider::PublicEndpointDomain(), c.want) << c.file;
  }
}

}  // namespace
}  // namespace engine::server
