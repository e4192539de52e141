#include "engine/server/engine.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "base/log/log.h"
#include "datatransfer/config/config.h"
#include "datatransfer/log/log_worker.h"
#include "datatransfer/log/telemetry/ksv_trace.h"
#include "datatransfer/notification/notification.h"
#include "engine/appinfo/appinfo.h"
#include "engine/gprccontroller/task_manager_access.h"
#include "engine/server/server.h"
#include "ksvotlp/provider/provider.h"
#include "platform/diagnostics/diagnostics.h"

namespace engine::server {
namespace {

// The steps that undo start-up, run in reverse order of registration when it fails.
class ShutdownSteps {
 public:
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void Run() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
    steps_.clear();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

std::string buildInfo() {
  return fmt::format("version: {}\ngit tag: {}\ncompiler: {}\nbuilt: {} {}\n", appinfo::Version,
                     appinfo::GitTag, __VERSION__, __DATE__, __TIME__);
}

int fail(ShutdownSteps& steps, const base::Error& err) {
  steps.Run();
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  return 2;
}

}  // namespace

void ApplySettings(const datatransfer::config::Store& store) {
  ksvotlp::provider::SetPublicEndpointDomain(store.GetKsvPublicEndpointDomain());
}

int Main(int argc, char** argv) {
  ShutdownSteps steps;
  steps.Add([] { gprccontroller::StopAllManager(); });

  auto& notifications = datatransfer::notification::GetNotificationMgr();
  notifications.Start();
  steps.Add([&notifications] {
    notifications.Stop();
    notifications.Join();
  });

  if (base::Error err = datatransfer::config::InitConfig(argc, argv)) return fail(steps, err);
  ApplySettings(datatransfer::config::DefaultStore());

  // The log worker installs the rotated file logger as the default logger and, once a token
  // arrives, ships the records to the log service.
  auto& logWorker = datatransfer::log::GetKsvLogWorker();
  logWorker.SetLogLevel("debug");
  logWorker.SetLogPath(
      (std::filesystem::path(datatransfer::config::GetLogPath()) / "datatransfer").string());
  logWorker.InitLogger();
  // Traces and metrics start with the first logging credentials and stop with the worker.
  logWorker.SetTrace(std::make_shared<datatransfer::log::telemetry::ProviderTrace>());
  if (base::Error err = logWorker.Start()) {
    // Only a second registration fails; the local log is there either way.
    base::log::Warnf("LogWorkerStart", {base::log::Error(err)});
  }
  steps.Add([&logWorker] {
    logWorker.Stop();
    base::log::Infof("StopEngine", {base::log::String("Version", appinfo::Version),
                                    base::log::String("GitTag", appinfo::GitTag)});
    // The loop stops the trace and metric export (a last flush); the process ends only after
    // it, not while static objects the export uses are being destroyed.
    logWorker.Join();
  });

  base::log::Infof("BeginToStartEngine", {base::log::String("Version", appinfo::Version),
                                          base::log::String("GitTag", appinfo::GitTag)});

  // Loopback only; an engine whose diagnostics port is taken serves without them.
  platform::diagnostics::Listener diagnostics(buildInfo());
  (void)diagnostics.Start("127.0.0.1", kDiagnosticsPort);

  base::Error err = initGrpcServer(datatransfer::config::GetSvcPort());
  return fail(steps, err);
}

}  // namespace engine::server
