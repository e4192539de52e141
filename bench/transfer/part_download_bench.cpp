// Part downloads of one large file from nginx on loopback into one local file, with 1, 4 and
// 16 threads of parts, beside `cp` of the same file. Needs /usr/sbin/nginx.
//
//   part_download_bench [size in MiB, default 1024] [folder, default /tmp]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "datatransfer/singlefiletransfer/connpool/conn_pool.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/part_transfer.h"

extern char** environ;

namespace fs = std::filesystem;
namespace st = datatransfer::singlefiletransfer;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::stoll(argv[1]) : 1024;
  const fs::path base = argc > 2 ? argv[2] : "/tmp";
  const int64_t size = mib << 20;
  fs::path dir = base / ("part_download_bench." + std::to_string(::getpid()));
  fs::create_directories(dir / "www");
  fs::create_directories(dir / "tmp");
  fs::path src = dir / "www" / "file.bin";
  {
    std::ofstream out(src, std::ios::binary);
    std::mt19937_64 rng(1);
    std::vector<uint64_t> block(1 << 17);
    for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size() * 8)) {
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()),
                std::min<int64_t>(static_cast<int64_t>(block.size() * 8), size - done));
    }
  }
  const int port = 20000 + ::getpid() % 20000;
  std::ofstream(dir / "nginx.conf")
      << "daemon off;\nmaster_process off;\nworker_processes 1;\npid "
      << (dir / "nginx.pid").string() << ";\nerror_log " << (dir / "error.log").string()
      << ";\nevents { worker_connections 512; }\n"
      << "http {\n access_log off;\n sendfile on;\n client_body_temp_path "
      << (dir / "tmp").string() << ";\n proxy_temp_path " << (dir / "tmp").string()
      << ";\n fastcgi_temp_path " << (dir / "tmp").string() << ";\n uwsgi_temp_path "
      << (dir / "tmp").string() << ";\n scgi_temp_path " << (dir / "tmp").string()
      << ";\n server { listen 127.0.0.1:" << port << "; root " << (dir / "www").string()
      << "; }\n}\n";
  std::string prefix = dir.string() + "/", conf = (dir / "nginx.conf").string();
  std::vector<char*> nargv = {const_cast<char*>("nginx"),
                              const_cast<char*>("-p"),
                              prefix.data(),
                              const_cast<char*>("-c"),
                              conf.data(),
                              nullptr};
  pid_t nginx = -1;
  if (::posix_spawn(&nginx, "/usr/sbin/nginx", nullptr, nullptr, nargv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start nginx\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a benchmark, not a test
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/file.bin";

  // The source is read once so that every run finds it in the page cache.
  run("cat '" + src.string() + "' > /dev/null");
  fs::path dst = dir / "dst.bin";
  auto t = Clock::now();
  run("cp '" + src.string() + "' '" + dst.string() + "'");
  const double cp = seconds(t);
  t = Clock::now();
  run("sync");
  const double cpSync = cp + seconds(t);
  std::printf("cp                 %6.2f s\ncp + sync          %6.2f s\n", cp, cpSync);

  auto conn = st::connpool::NewHttpConn(st::connpool::DefaultConnConfig());
  if (!conn) return 1;
  st::zel::parttransfer::FilePartDownloader down(*conn);
  const int64_t partSize = 8 << 20;
  for (int threads : {1, 4, 16}) {
    fs::remove(dst);
    int fd = ::open(dst.c_str(), O_CREAT | O_WRONLY, 0600);
    ::close(fd);
    fs::resize_file(dst, size);
    std::vector<datatransfer::model::PartPtr> parts;
    for (int64_t off = 0, n = 1; off < size; off += partSize, n++) {
      auto p = std::make_shared<datatransfer::model::TransferPart>();
      p->PartNumber = n;
      p->Offset = off;
      p->Size = std::min(partSize, size - off);
      p->Url = url;
      parts.push_back(p);
    }
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    t = Clock::now();
    {
      std::vector<std::jthread> workers;
      for (int i = 0; i < threads; i++) {
        workers.emplace_back([&] {
          for (size_t k; (k = next++) < parts.size();) {
            if (down.Download(base::Context::Background(), dst.string(), parts[k], nullptr)) {
              ++failed;
            }
          }
        });
      }
    }
    const double dl = seconds(t);
    t = Clock::now();
    fd = ::open(dst.c_str(), O_WRONLY);
    ::fsync(fd);
    ::close(fd);
    const double flush = seconds(t);
    std::printf("parts x%-2d          %6.2f s  (+ fsync %5.2f s = %6.2f s, %.2fx cp+sync)%s\n",
                threads, dl, flush, dl + flush, (dl + flush) / cpSync,
                failed ? "  FAILED PARTS" : "");
  }
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
