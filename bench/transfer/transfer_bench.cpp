// One file, side by side: the parallel downloader fetching it from nginx on loopback against
// aria2c -x16 -s16, curl -o, cp and cp + sync, on a quiet disk and on a disk that a writer of
// the benchmark's own keeps busy (2 GiB files written and flushed in a loop, as
// `dd conv=fsync` does), with the CPU seconds each contender spends per GiB; the parallel
// uploader sending it to a loopback object storage against curl -T to the same storage; and the
// two hash passes of an upload (SHA-1, CRC-64) against what the hardware gives.
//
//   transfer_bench [size in MiB, default 1024] [folder, default the system's temporary folder]
//                  [profile]
//
// With "profile" only the downloader runs (5 threads), under disk pressure, for a profile of
// it: `perf record -g transfer_bench 1024 /tmp profile` (the disk writer is a process named
// "disk-writer"); with PROFILE_QUIET set, on a quiet disk.
//
// The contenders take turns, round after round, so that a machine whose load changes treats
// them alike; a time is the best of the rounds, a CPU figure (user + system, of the process or
// of the commands and everything they ran; and the whole machine's until the file is on the
// disk, less its idle baseline) the median. The source file stays in the page cache
// throughout, so every contender reads it from memory and writes a new file; the downloader's
// figures include flushing the file to disk before it is renamed into place. The downloader
// also runs with the write-back of earlier builds (after each block; none before the flush).
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/transfer/bench_support.h"
#include "datatransfer/singlefiletransfer/hash/crc64.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"
#include "fakes/drive_model/drive_model.h"
#include "fakes/otlp_collector/fake_otlp_collector.h"
#include "ksvotlp/provider/provider.h"
#include "platform/metric/metric.h"
#include "platform/trace/propagation.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/test_server.h"
#include "transfer_support/transfer_support.h"

namespace dt = ::datatransfer;
namespace sft = ::datatransfer::singlefiletransfer;
using sft::zel::testing::ServiceEnv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 3;
constexpr int64_t kMiB = 1 << 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double best(const std::function<bool()>& once) {
  double b = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    if (!once()) return -1;
    b = std::min(b, seconds(Clock::now() - start));
  }
  return b;
}

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

bool waitForPort(int port) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    httplib::Client c("127.0.0.1", port);
    if (c.Head("/")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a child's start-up
  }
  return false;
}

void makeSource(const std::string& path, int64_t size) {
  std::vector<char> block(static_cast<size_t>(kMiB));
  uint64_t x = 88172645463325252ull;
  FILE* f = std::fopen(path.c_str(), "wb");
  for (int64_t done = 0; done < size; done += kMiB) {
    for (size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    std::fwrite(block.data(), 1, static_cast<size_t>(std::min(kMiB, size - done)), f);
  }
  std::fclose(f);
}

// The part plan of the product for this size: downloads and uploads of up to 1 GiB in 16 MiB
// parts (uploads of exactly 1 GiB in 128 MiB parts), 5 threads below 10 GiB.
dt::model::PartList plan(int64_t size, int64_t partSize) {
  return sft::zel::testing::PlanParts(size, partSize, "a1");
}

// nginx's workers outlive a master that is killed: the master is told to stop them (SIGTERM)
// and waited for (its pid file goes last) before the process is reaped.
void stopNginx(testsupport::ChildProcess& nginx, const std::filesystem::path& pidFile) {
  pid_t pid = 0;
  if (FILE* f = std::fopen(pidFile.c_str(), "r")) {
    if (std::fscanf(f, "%d", &pid) != 1) pid = 0;
    std::fclose(f);
  }
  if (pid > 0 && ::kill(pid, SIGTERM) == 0) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (std::filesystem::exists(pidFile) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a benchmark, not a test
    }
  }
  nginx.Stop();
}

void row(const std::string& name, double s, int64_t size, double reference) {
  if (s < 0) {
    fmt::print("{:<34} failed\n", name);
    return;
  }
  fmt::print("{:<34} {:7.3f} s  {:7.0f} MiB/s  {:5.2f}x cp+sync\n", name, s,
             double(size) / kMiB / s, s / reference);
}

}  // namespace

int main(int argc, char** argv) {
  benchsupport::RunAsDiskWriter(argc, argv);
  const int64_t size = (argc > 1 ? std::atoll(argv[1]) : 1024) * kMiB;
  const bool profile = argc > 3 && std::string(argv[3]) == "profile";
  const std::filesystem::path base =
      std::filesystem::path(argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string()) /
      fmt::format("transfer-bench-{}", ::getpid());
  std::filesystem::create_directories(base / "www");
  std::filesystem::create_directories(base / "out");
  const std::string src = (base / "www" / "src.bin").string();
  const std::string out = (base / "out" / "dst.bin").string();
  makeSource(src, size);
  fmt::print("file: {} MiB in {}\n", size / kMiB, base.string());

  // nginx on a free loopback port, serving the folder.
  const int port = testsupport::FreePort();
  const std::string conf = (base / "nginx.conf").string();
  {
    FILE* f = std::fopen(conf.c_str(), "w");
    fmt::print(f,
               "daemon off; worker_processes 4; error_log {0}/nginx.err; pid {0}/nginx.pid;\n"
               "events {{ worker_connections 1024; }}\n"
               "http {{ access_log off; sendfile on; tcp_nopush on;\n"
               "  client_body_temp_path {0}/cb; proxy_temp_path {0}/px; fastcgi_temp_path {0}/fc;\n"
               "  uwsgi_temp_path {0}/uw; scgi_temp_path {0}/sc;\n"
               "  server {{ listen 127.0.0.1:{1}; root {0}/www; }} }}\n",
               base.string(), port);
    std::fclose(f);
  }
  testsupport::ChildProcess nginx;
  if (!nginx.Start({"/usr/sbin/nginx", "-c", conf, "-p", base.string()},
                   (base / "nginx.log").string()) ||
      !waitForPort(port)) {
    fmt::print("nginx did not start\n");
    return 1;
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/src.bin", port);
  auto clean = [&] {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(base / "out"))
      std::filesystem::remove(e, ec);
    // What a contender that does not flush (cp, curl -o, aria2c) left for the disk to write is
    // written now, not during the next contender's run.
    ::sync();
  };

  // Hash passes over the cached file, in reads of the parallel uploader's size (256 KiB) and of
  // 4 MiB.
  sft::hash::Crc64 wholeCrc;
  auto shaFile = [&](size_t block) {
    return best([&] {
      sft::hash::Sha1 h;
      std::vector<char> buf(block);
      const int fd = ::open(src.c_str(), O_RDONLY);
      for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
        h.Update(buf.data(), size_t(n));
      ::close(fd);
      return !h.HexSum().empty();
    });
  };
  const double shaPass = profile ? 0 : shaFile(256 * 1024);
  const double shaPlain = profile ? 0 : shaFile(4 * kMiB);
  std::string whole;
  if (profile) {
    std::vector<char> buf(static_cast<size_t>(4 * kMiB));
    const int fd = ::open(src.c_str(), O_RDONLY);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
      wholeCrc.Update(buf.data(), size_t(n));
    }
    ::close(fd);
  } else {
    whole.resize(static_cast<size_t>(size));
    FILE* f = std::fopen(src.c_str(), "rb");
    const size_t got = std::fread(whole.data(), 1, whole.size(), f);
    std::fclose(f);
    whole.resize(got);
  }
  double crcPass = profile ? 0 : best([&] {
    sft::hash::Crc64 c;
    c.Update(whole.data(), whole.size());
    wholeCrc = c;
    return true;
  });
  double shaMem = profile ? 0 : best([&] {
    sft::hash::Sha1 h;
    h.Update(whole.data(), whole.size());
    return !h.HexSum().empty();
  });
  whole = std::string();

  // Downloads.
  ServiceEnv env;
  fakes::drive_model::DriveModel drive(env.fake);
  const std::string fileID(40, 'f');
  drive.downloadURLs[fileID] = url;
  dt::singlefiletransfer::zel::download::DownloadCallback quiet{
      [](dt::model::TransferTask&) {}, [](dt::model::TransferTask&) {},
      [](dt::model::TransferTask&, const dt::model::PartPtr&) {}, [](dt::model::TransferTask&) {},
      [](dt::model::TransferTask&) {}};
  auto downloader =
      sft::zel::download::NewFileParallelDownloader(env.pool, env.zel, env.conn, quiet);
  // One download, timed by the caller, who has removed the file of the run before (a sync of
  // the whole machine in the timed run would wait for the disk writer's bytes too).
  auto downloadOnce = [&](int64_t partSize, int64_t routines) {
    {
      dt::model::TransferTask t;
      t.TaskID = "t1";
      t.LocalPath = out;
      t.Size = size;
      t.CloudDriveID = "1";
      t.CloudFileID = fileID;
      t.ActionID = "a1";
      t.ToDoPartList = plan(size, partSize);
      t.PartCount = int64_t(t.ToDoPartList.size());
      t.PartSize = partSize;
      t.RoutineCount = routines;
      t.CloudCrc64 = std::to_string(wholeCrc.Sum64());
      base::Error err = downloader->Download(base::Context(), t);
      if (err) fmt::print("download: {}\n", err.Text());
      return !err;
    }
  };
  std::vector<benchsupport::Contender> downloads;
  auto command = [&](std::string name, std::string cmd) {
    downloads.emplace_back(std::move(name), false, [cmd] { return sh(cmd); });
  };
  command("cp", fmt::format("cp {} {}", src, out));
  command("cp + sync", fmt::format("cp {0} {1} && sync {1}", src, out));
  command("curl -o", fmt::format("curl -s -o {} {}", out, url));
  if (testsupport::HaveProgram("aria2c")) {
    command("aria2c -x16 -s16", fmt::format("aria2c -q -x16 -s16 --allow-overwrite=true "
                                            "--auto-file-renaming=false -d {} -o dst.bin {}",
                                            (base / "out").string(), url));
  }
  const std::string ours = "downloader, 16 MiB parts, 5 threads";
  downloads.emplace_back(ours, true, [&] { return downloadOnce(16 * kMiB, 5); });
  downloads.emplace_back("downloader, 16 MiB parts, 16 thr", true,
                         [&] { return downloadOnce(16 * kMiB, 16); });
  // The downloader's plan again with the write-back of earlier builds, and with the spans that
  // DOWNLOAD_WRITE_BACK_SPANS names (MiB, separated by commas).
  std::vector<benchsupport::WriteBackWay> ways = {
      {"5 thr, per-block write-back", 0, true},
      {"5 thr, no early write-back", 0, false},
  };
  for (const benchsupport::WriteBackWay& w : benchsupport::SpanWaysFromEnvironment()) {
    ways.push_back({"5 thr, " + w.name, w.span, false});
  }
  for (const benchsupport::WriteBackWay& w : ways) {
    downloads.emplace_back("downloader, " + w.name, true, [&, w] {
      benchsupport::UseWriteBack use(w);
      return downloadOnce(16 * kMiB, 5);
    });
  }
  const auto durable = [&] { benchsupport::Flush(out); };
  if (profile) {
    std::vector<benchsupport::Contender> mine;
    for (const auto& c : downloads) {
      if (c.name == ours) mine.push_back(c);
    }
    std::optional<benchsupport::DiskPressure> pressure;
    if (!std::getenv("PROFILE_QUIET")) pressure.emplace(base / "pressure");
    benchsupport::Rounds(mine, kRuns, clean);
    fmt::print("{} {}: {:.3f} s\n", mine[0].name,
               pressure ? "under disk pressure" : "on a quiet disk",
               mine[0].failed ? -1.0 : mine[0].best);
    downloader.reset();
    env.conn.reset();
    stopNginx(nginx, base / "nginx.pid");
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    return 0;
  }
  std::vector<benchsupport::Contender> pressured = downloads;

  benchsupport::Rounds(downloads, kRuns, clean, durable);
  // The same contenders again while the writer keeps the same disk busy.
  {
    benchsupport::DiskPressure pressure(base / "pressure");
    if (!pressure.Running()) {
      for (auto& c : pressured) c.failed = true;
    }
    benchsupport::Rounds(pressured, kRuns, clean, durable);
  }

  // Telemetry off against on (the provider started as the engine starts it, exporting spans
  // and metrics over gRPC with gzip to a collector on loopback), in alternating runs so that
  // both see the same machine; the best of each.
  fakes::otlp_collector::Collector collector({.keepCalls = false});
  double telemetryOff = 1e9, telemetryOn = 1e9;
  for (int i = 0; i < 2 * kRuns && collector.Running(); ++i) {
    const bool on = i % 2 == 1;
    std::optional<ksvotlp::provider::Config> telemetry;
    if (on) {
      auto [c, err] = ksvotlp::provider::NewConfig(
          {ksvotlp::provider::WithServiceName("zel-client"),
           ksvotlp::provider::WithTraceExporterEndpoint(collector.Endpoint()),
           ksvotlp::provider::WithMetricExporterEndpoint(collector.Endpoint())});
      if (err || !c) break;
      c->TraceExporterEndpointInsecure = c->MetricExporterEndpointInsecure = true;
      if (ksvotlp::provider::Start(*c)) break;
      telemetry = std::move(c);
    }
    clean();
    const auto start = Clock::now();
    if (!downloadOnce(16 * kMiB, 5)) break;
    const double took = seconds(Clock::now() - start);
    (on ? telemetryOn : telemetryOff) = std::min(on ? telemetryOn : telemetryOff, took);
    if (telemetry) {
      ksvotlp::provider::Shutdown(*telemetry);
      platform::trace::SetTracerProvider(nullptr);
      platform::trace::SetTextMapPropagator(nullptr);
      platform::metric::SetMeterProvider(nullptr);
    }
  }

  const double gib = double(size) / double(1024 * kMiB);
  using benchsupport::Contender;
  const Contender* cpSyncQuiet = benchsupport::Find(downloads, "cp + sync");
  fmt::print(
      "\ndownload of {} MiB from nginx on loopback (time: best of {}, until the file is flushed, "
      "but for cp, curl -o and aria2c, which leave it to the kernel; CPU: user + system per GiB, "
      "median; machine: the whole machine's CPU per GiB until the file is on the disk, less the "
      "idle baseline, median; ratios to cp + sync and to curl -o under the same load):\n",
      size / kMiB, kRuns);
  benchsupport::PrintFigures(downloads, pressured, gib, 40);
  row("downloader, 5 threads, telemetry off", telemetryOff, size,
      cpSyncQuiet ? cpSyncQuiet->best : -1);
  row("downloader, 5 threads, telemetry on", telemetryOn, size,
      cpSyncQuiet ? cpSyncQuiet->best : -1);
  fmt::print("telemetry on / off: {:.4f} ({} spans reached the collector)\n",
             telemetryOn / telemetryOff, collector.Spans());

  // Uploads to a loopback storage that takes PUTs with their CRC-64, and a drive service that
  // hands out its URLs.
  testsupport::TestServer storage(testsupport::TestServer::Connections::KeepAlive);
  storage->Put(".*", [](const httplib::Request&, httplib::Response& res,
                        const httplib::ContentReader& reader) {
    sft::hash::Crc64 crc;
    reader([&](const char* data, size_t n) {
      crc.Update(data, n);
      return true;
    });
    res.set_header("ETag", "\"etag\"");
    res.set_header("X-Ymt-Hash-Crc64ecma", std::to_string(crc.Sum64()));
    res.status = 200;
  });
  storage.Start();
  {
    // The parts go to that storage, which keeps nothing: the completion names no content hash.
    std::lock_guard lock(drive.mu);
    drive.storageHost = storage.host();
    drive.contentHashOverride = "-";
  }
  dt::singlefiletransfer::zel::upload::UploadCallback uquiet{
      [](dt::model::TransferTask&) {}, [](dt::model::TransferTask&) { return base::Error(); },
      [](dt::model::TransferTask&, const dt::model::PartPtr&) {}, [](dt::model::TransferTask&) {},
      [](dt::model::TransferTask&) {}};
  auto factory = sft::zel::upload::NewUploaderFactory(env.pool, env.conn, env.zel, uquiet);
  auto runUpload = [&](int64_t partSize, int64_t routines) {
    return best([&] {
      dt::model::TransferTask t;
      t.TaskID = "t1";
      t.LocalPath = src;
      t.Size = size;
      t.CloudDriveID = "1";
      t.CloudParentFileID = "root";
      t.TaskType = dt::model::TaskTypeBigFile;
      t.ToDoPartList = plan(size, partSize);
      t.PartCount = int64_t(t.ToDoPartList.size());
      t.PartSize = partSize;
      t.RoutineCount = routines;
      base::Error err = factory->GetUploader(base::Context(), t)->Upload(base::Context(), t);
      if (err) fmt::print("upload: {}\n", err.Text());
      return !err;
    });
  };
  const int64_t upPart = size < 1024 * kMiB ? 16 * kMiB : 128 * kMiB;
  const double up = runUpload(upPart, 5);
  const double up16 = runUpload(16 * kMiB, 16);
  const double curlPut = best([&] {
    return sh(fmt::format("curl -s -o /dev/null -T {} http://{}/store/1", src, storage.host()));
  });

  fmt::print("\nupload of {} MiB to the loopback storage (best of {}):\n", size / kMiB, kRuns);
  auto urow = [&](const std::string& name, double s) {
    fmt::print("{:<34} {:7.3f} s  {:7.0f} MiB/s  {:5.2f}x curl -T\n", name, s,
               double(size) / kMiB / s, s / curlPut);
  };
  urow("curl -T", curlPut);
  urow(fmt::format("uploader, {} MiB parts, 5 threads", upPart / kMiB), up);
  urow("uploader, 16 MiB parts, 16 threads", up16);

  fmt::print("\nhash passes over {} MiB:\n", size / kMiB);
  fmt::print("SHA-1, file in 256 KiB reads (upload) {:6.0f} MiB/s\n",
             double(size) / kMiB / shaPass);
  fmt::print("SHA-1, file in 4 MiB reads           {:7.0f} MiB/s\n",
             double(size) / kMiB / shaPlain);
  fmt::print("SHA-1, in memory                     {:7.0f} MiB/s\n", double(size) / kMiB / shaMem);
  fmt::print("CRC-64, in memory                    {:7.0f} MiB/s ({:.2f} GB/s)\n",
             double(size) / kMiB / crcPass, double(size) / 1e9 / crcPass);
  std::fflush(stdout);
  (void)sh("openssl speed -seconds 2 -bytes 16384 sha1 2>/dev/null | tail -1");

  // The clients go before the servers they keep connections to.
  factory.reset();
  downloader.reset();
  env.conn.reset();
  storage.Stop();
  stopNginx(nginx, base / "nginx.pid");
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return 0;
}
