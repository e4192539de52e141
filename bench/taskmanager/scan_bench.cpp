// A folder of many small files scanned into upload tasks by one upload-scan worker: the time
// from the hand-over to the scan row's deletion, and the process's peak memory.
//
//   scan_bench [file count, default 100000]
#include <httplib.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log/log.h"
#include "base/time/clock.h"
#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/dao/scan_task_dao.h"
#include "datatransfer/taskmanager/policy/policy.h"
#include "datatransfer/taskmanager/worker/workers.h"
#include "zel-sdk/client/client.h"
#include "zel/zel.h"
#include "zel/zelclient/client_factory.h"

namespace {

using namespace datatransfer;
using namespace datatransfer::taskmanager;
using Clock = std::chrono::steady_clock;

// Runs one folder scan from start to finish and prints its figures. main writes the small files,
// starts a local HTTP server for the drive call, opens the task and scan DAOs on one store
// directory, and sends a stored scan row to the worker over a channel. The worker's completion
// callback sets a flag under a mutex, which main waits for before it reads the clock and the task
// totals. The worker is then stopped and joined before the server and the directories go, since
// its callbacks refer to main's locals.
std::string tempDir(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// ru_maxrss is in KiB on Linux and is a high-water mark that never falls, so the value printed
// before the scan is the floor for the final one.
long peakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string folder = tempDir("dt-scan-bench-files");
  const std::string store = tempDir("dt-scan-bench-store");
  for (int i = 0; i < count; ++i) {
    std::ofstream(folder + "/f" + std::to_string(i) + ".txt") << "x";
  }
  std::fprintf(stderr, "made %d files; peak RSS before scanning %ld KiB\n", count, peakRSSKiB());

  // The drive service answers the one folder creation.
  httplib::Server server;
  server.Post("/v2/file/create", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content(R"({"file_id":")" + std::string(40, 'd') + R"(","type":"folder"})",
                    "application/json");
  });
  // The port is bound before the serving thread starts, because the token registration below needs
  // its number.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  // The factory switches each client to plain HTTP, which is all the local server speaks.
  zel::zelclient::clientFactory registry{base::RealClock(), {}, [](zelsdk::client::Config& config) {
                                           config.Protocol = "http";
                                           return zelsdk::client::NewClient(&config);
                                         }};
  (void)registry.AddToken("dom", "u1", "127.0.0.1:" + std::to_string(port), "tok", "", "",
                          std::chrono::system_clock::now() + std::chrono::hours(2));
  zel::ZelHooks hooks;
  // A raw pointer: the registry is declared before z and so outlives it.
  hooks.registry = &registry;
  auto z = zel::NewZel("dom", "u1", nullptr, hooks);

  // Must come before GetDefaultLogger, whose result is passed to both DAOs.
  base::log::SetDefaultLogger(base::log::NewStdoutLogger());
  const auto log = base::log::GetDefaultLogger("");
  auto taskDao = std::shared_ptr(std::move(*dao::NewTransferTaskDao(store, log)));
  (void)taskDao->GetStatistics(base::Context(), std::nullopt);  // loads the totals
  auto scanDao = std::shared_ptr(std::move(*dao::NewUploadScanTaskDao(store, log)));
  auto policy = policy::NewFileUploadPolicy(z, 4 * policy::MB, policy::GB);

  // This one object is first inserted in the store and then sent to the worker, so the scan works
  // on a row that already exists there.
  auto row = std::make_shared<model::UploadScanTask>();
  row->LocalPath = folder;
  row->CloudDriveID = "1";
  row->CloudParentFileID = std::string(40, 'p');
  (void)scanDao->InsertScanTask(base::Context(), *row);

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. The announced counter below is not; main reads it only after it has seen done.
  bool done = false;
  long announced = 0;
  auto chan = std::make_shared<worker::TaskChan>(0);
  auto w = worker::NewUploadScanWorker(
      base::Context(), z, taskDao, scanDao, policy, chan, [&](const worker::Task&) { ++announced; },
      nullptr);
  // Set before Start, so that no completion can be missed. Changing done under the lock keeps the
  // notification from falling between main's check and its sleep.
  w->SetTaskCompleteCallback([&](const worker::Task&, worker::Worker*) {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  w->Start();
  // Read after Start and before Send, so the worker's start-up call is left out and the hand-over
  // is counted.
  const auto start = Clock::now();
  (void)chan->Send(base::Context(), worker::Task(row));
  {
    std::unique_lock lock(mu);
    // The predicate also covers a scan that finished before main got here.
    cv.wait(lock, [&] { return done; });
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto stats = taskDao->GetStatistics(base::Context(), std::nullopt);
  // Tasks stored and announced can be checked against the file count; -1 means that the totals
  // could not be read.
  std::printf(
      "files %d, tasks stored %lld, announced %ld, scan %.2f s (%.0f files/s), peak RSS %ld KiB\n",
      count, stats ? (long long)stats->TaskCount : -1LL, announced, seconds, count / seconds,
      peakRSSKiB());
  w->Stop();
  w->Join();
  // Makes listen_after_bind return; without it the join below would wait forever.
  server.stop();
  serving.join();
  std::filesystem::remove_all(folder);
  std::filesystem::remove_all(store);
  return 0;
}
