// Many small files uploaded end to end through a user's task manager (folder scan, scheduler,
// workers, uploaders) to the drive service and object storage faked on loopback, in files per
// second; beside it, a plain loop of `curl -T` of the same files to the same fake storage.
//
//   upload_bench [file count, default 1000]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log/log.h"
#include "datatransfer/taskmanager/task_manager.h"
#include "fakes/drive_model/drive_model.h"
#include "zel-sdk/client/client.h"
#include "zel/zel.h"
#include "zel/zelclient/client_factory.h"

namespace {

using namespace datatransfer;
using Clock = std::chrono::steady_clock;

std::string tempDir(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string data = tempDir("dt-upload-bench");
  const std::string folder = data + "/files";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    std::ofstream(folder + "/f" + std::to_string(i) + ".txt") << std::string(1024, 'a' + i % 26);
  }
  // Only errors reach the output.
  base::log::SetDefaultLogger(base::log::NewStdoutLogger());

  fakes::drive_service::FakeDriveService service;
  fakes::drive_model::DriveModel model(service);
  zel::zelclient::clientFactory registry{base::RealClock(), {}, [](zelsdk::client::Config& config) {
                                           config.Protocol = "http";
                                           return zelsdk::client::NewClient(&config);
                                         }};
  (void)registry.AddToken("dom", "u1", service.host(), "tok", "", "",
                          std::chrono::system_clock::now() + std::chrono::hours(2));
  taskmanager::TaskManagerHooks hooks;
  hooks.newZel = [&](const std::string& d, const std::string& u, base::log::LoggerPtr log) {
    zel::ZelHooks zh;
    zh.registry = &registry;
    return zel::NewZel(d, u, log, zh);
  };
  auto m = taskmanager::NewTaskManager(base::Context(), "dom", "u1", data + "/store", nullptr, 8, 8,
                                       hooks);
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().Text().c_str());
    return 1;
  }
  auto row = std::make_shared<model::UploadScanTask>();
  row->LocalPath = folder;
  row->CloudDriveID = "1";
  row->CloudParentFileID = fakes::drive_model::FileID(0);
  const auto start = Clock::now();
  (void)(*m)->CreateUploadTransferTask(base::Context(), row);
  while (model.Completed().size() < size_t(count)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling the fake's count
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (*m)->StopProcessTask();

  const auto curlStart = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string cmd = "curl -s -o /dev/null -T " + folder + "/f" + std::to_string(i) +
                            ".txt http://" + service.host() + "/store/curl/" +
                            std::to_string(i + 1);
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  const double curlSeconds = std::chrono::duration<double>(Clock::now() - curlStart).count();
  // The same PUTs from one curl process over one connection: the loop's process starts left
  // out.
  const std::string config = data + "/curl.cfg";
  {
    std::ofstream cfg(config);
    for (int i = 0; i < count; ++i) {
      cfg << "upload-file = \"" << folder << "/f" << i << ".txt\"\nurl = \"http://"
          << service.host() << "/store/curl1/" << i + 1 << "\"\noutput = \"/dev/null\"\n";
    }
  }
  const auto oneStart = Clock::now();
  if (std::system(("curl -s -K " + config).c_str()) != 0) return 1;
  const double oneSeconds = std::chrono::duration<double>(Clock::now() - oneStart).count();
  std::printf(
      "files %d: engine %.2f s (%.0f files/s, 3 requests each); curl -T loop %.2f s "
      "(%.0f files/s, 1 request each); one curl for all %.2f s (%.0f files/s)\n",
      count, seconds, count / seconds, curlSeconds, count / curlSeconds, oneSeconds,
      count / oneSeconds);
  std::filesystem::remove_all(data);
  return 0;
}
