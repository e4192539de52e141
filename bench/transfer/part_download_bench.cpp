// Ways of writing the parts of one download into one file, side by side on a quiet disk and on
// a disk that a writer of the benchmark's own keeps busy: parts of 16 MiB fetched from nginx on
// loopback by 5 threads (the plan of a 1 GiB download), each part's CRC-64 computed, the file
// flushed at the end. The ways differ only in how a received byte reaches the file:
//
//   every thread writes         each thread gathers 512 KiB blocks and writes them itself, so
//                               the threads meet in the kernel, on the file's lock
//   one writer thread           the part threads hand their blocks to one thread that writes
//   our lock                    each thread gathers a block, then writes it holding a lock of
//                               ours that sleeps while another thread writes
//   our lock, libcurl's buffer  as above, written straight from where libcurl hands the bytes
//                               over: one copy fewer
//   every thread, libcurl's     no lock, written straight from libcurl's buffer
//   our lock, per-block         as "our lock", and the disk started on each block right after
//     write-back                its write: what the engine once did
//   the part downloader         what the engine runs (parttransfer::FilePartDownloader on one
//                               shared parttransfer::PartFile), with its write-back of finished
//                               spans in file order; then with none before the flush at the
//                               end, with the disk started on each block (in the write lock),
//                               and with the spans that DOWNLOAD_WRITE_BACK_SPANS names (MiB,
//                               separated by commas)
//
// Beside them, what the downloads are measured by: cp + sync of the file, and curl -o of it.
//
// libcurl hands a body over in pieces of at most 16 KiB, so writing from its buffer means 32
// times as many writes as 512 KiB blocks do.
//
//   part_download_bench [size in MiB, default 1024] [folder, default /tmp]
//
// Times are the best of 3 rounds (the ways take turns within a round), CPU (user + system of
// this process, per GiB; and of the whole machine until the file is on the disk, less the idle
// baseline measured just before) the median. With PART_DOWNLOAD_WAYS set to names of ways
// (separated by commas) only those run, under pressure only: for a profile of one way, as in
//   PART_DOWNLOAD_WAYS="our lock" perf record -g part_download_bench
// (the disk writer is a process named "disk-writer"). Needs /usr/sbin/nginx.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/transfer/bench_support.h"
#include "datatransfer/singlefiletransfer/connpool/conn_pool.h"
#include "datatransfer/singlefiletransfer/hash/crc64.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/part_file.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/part_transfer.h"

namespace fs = std::filesystem;
namespace st = datatransfer::singlefiletransfer;

namespace {

constexpr int kRuns = 3;
constexpr int kThreads = 5;
constexpr int64_t kPartSize = 16 << 20;
constexpr size_t kBlock = 512 * 1024;

struct Part {
  int64_t offset;
  int64_t size;
};

// One ranged GET of `part`, its reply checked; nullptr on failure.
std::unique_ptr<base::http::Response> get(st::connpool::HttpConn& conn, const std::string& url,
                                          const Part& p) {
  base::http::Request req;
  req.url = url;
  req.headers.push_back({"Range", fmt::format("bytes={}-{}", p.offset, p.offset + p.size - 1)});
  auto r = conn.Do(base::Context::Background(), std::move(req), nullptr);
  if (!r || (*r)->status_code != 206) return nullptr;
  return std::move(*r);
}

bool pwriteAll(int fd, const char* data, size_t len, int64_t off) {
  while (len > 0) {
    ssize_t w = ::pwrite(fd, data, len, off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    len -= static_cast<size_t>(w);
    off += w;
  }
  return true;
}

// Receives a part into 512 KiB blocks and gives each full block to `write`.
bool byBlocks(base::http::Response& r, const Part& p, std::vector<char>& block,
              const std::function<bool(const char*, size_t, int64_t)>& write) {
  st::hash::Crc64 crc;
  int64_t done = 0;
  while (done < p.size) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kBlock, p.size - done));
    auto n = r.ReadFull(block.data(), want);
    if (!n || *n != want) return false;
    crc.Update(block.data(), want);
    if (!write(block.data(), want, p.offset + done)) return false;
    done += static_cast<int64_t>(want);
  }
  return crc.Sum64() != 1;  // (keeps the CRC)
}

// Receives a part and gives each piece to `write` where libcurl hands it over.
bool byPieces(base::http::Response& r, const Part& p,
              const std::function<bool(const char*, size_t, int64_t)>& write) {
  st::hash::Crc64 crc;
  int64_t done = 0;
  auto n = r.ReadTo([&](const char* data, size_t len) -> base::Error {
    crc.Update(data, len);
    if (!write(data, len, p.offset + done)) return base::NewError("write failed");
    done += static_cast<int64_t>(len);
    return {};
  });
  return n && *n == p.size && crc.Sum64() != 1;
}

// The parts shared out among kThreads threads running `fetch` each.
bool onThreads(const std::vector<Part>& parts, const std::function<bool(const Part&)>& fetch) {
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (size_t k; (k = next++) < parts.size();) {
          if (!fetch(parts[k])) ok = false;
        }
      });
    }
  }
  return ok;
}

// One writer thread with a budget of blocks: the part threads fill free blocks and queue them.
class blockWriter {
 public:
  explicit blockWriter(int fd) : fd_(fd) {
    for (int i = 0; i < 2 * kThreads; ++i) free_.push_back(std::vector<char>(kBlock));
    thread_ = std::jthread([this] { run(); });
  }
  ~blockWriter() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
  }
  std::vector<char> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty(); });
    std::vector<char> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void put(std::vector<char> b, size_t len, int64_t off) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back({std::move(b), len, off});
    }
    cv_.notify_all();
  }
  bool ok() const { return ok_; }

 private:
  struct job {
    std::vector<char> block;
    size_t len;
    int64_t off;
  };
  void run() {
    for (;;) {
      job j;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        j = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!pwriteAll(fd_, j.block.data(), j.len, j.off)) ok_ = false;
      {
        std::lock_guard lock(mu_);
        free_.push_back(std::move(j.block));
      }
      cv_.notify_all();
    }
  }
  int fd_;
  std::mutex mu_;  // guards free_, queue_ and closing_
  std::condition_variable cv_;
  std::vector<std::vector<char>> free_;
  std::deque<job> queue_;
  bool closing_ = false;
  std::atomic<bool> ok_{true};
  std::jthread thread_;  // last: joined before the rest goes
};

// One way of writing: given the open file and its path, fetches every part into it.
struct Way {
  std::string name;
  std::function<bool(int fd, const std::string& path)> fetch;
};

}  // namespace

int main(int argc, char** argv) {
  benchsupport::RunAsDiskWriter(argc, argv);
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
  (void)std::system(("cat '" + src.string() + "' > /dev/null").c_str());

  auto made = st::connpool::NewHttpConn(st::connpool::DefaultConnConfig());
  if (!made) return 1;
  st::connpool::HttpConn& conn = **made;

  std::vector<Part> parts;
  for (int64_t off = 0; off < size; off += kPartSize) {
    parts.push_back({off, std::min(kPartSize, size - off)});
  }
  std::mutex writeMu;  // "our lock"
  using writeFn = std::function<bool(int fd, const char*, size_t, int64_t)>;
  const writeFn plain = [](int fd, const char* d, size_t n, int64_t off) {
    return pwriteAll(fd, d, n, off);
  };
  const writeFn locked = [&](int fd, const char* d, size_t n, int64_t off) {
    std::lock_guard lock(writeMu);
    return pwriteAll(fd, d, n, off);
  };
  // As the engine once wrote: the disk started on each block right after its write.
  const writeFn lockedWriteBack = [&](int fd, const char* d, size_t n, int64_t off) {
    if (!locked(fd, d, n, off)) return false;
    (void)::sync_file_range(fd, off, static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
    return true;
  };
  // Parts received in 512 KiB blocks (or in libcurl's pieces), each written with `write`.
  auto inBlocks = [&](const writeFn& write) {
    return [&, write](int fd, const std::string&) {
      return onThreads(parts, [&](const Part& p) {
        auto r = get(conn, url, p);
        std::vector<char> block(kBlock);
        return r && byBlocks(*r, p, block, [&](const char* d, size_t n, int64_t off) {
                 return write(fd, d, n, off);
               });
      });
    };
  };
  auto inPieces = [&](const writeFn& write) {
    return [&, write](int fd, const std::string&) {
      return onThreads(parts, [&](const Part& p) {
        auto r = get(conn, url, p);
        return r && byPieces(*r, p, [&](const char* d, size_t n, int64_t off) {
                 return write(fd, d, n, off);
               });
      });
    };
  };
  std::vector<Way> ways = {
      {"every thread writes", inBlocks(plain)},
      {"one writer thread",
       [&](int fd, const std::string&) {
         blockWriter writer(fd);
         const bool ok = onThreads(parts, [&](const Part& p) {
           auto r = get(conn, url, p);
           if (!r) return false;
           st::hash::Crc64 crc;
           for (int64_t done = 0; done < p.size;) {
             const size_t want = static_cast<size_t>(std::min<int64_t>(kBlock, p.size - done));
             std::vector<char> b = writer.take();
             auto n = r->ReadFull(b.data(), want);
             if (!n || *n != want) return false;
             crc.Update(b.data(), want);
             writer.put(std::move(b), want, p.offset + done);
             done += static_cast<int64_t>(want);
           }
           return crc.Sum64() != 1;
         });
         return ok && writer.ok();
       }},
      {"our lock", inBlocks(locked)},
      {"our lock, libcurl's buffer", inPieces(locked)},
      {"every thread, libcurl's buffer", inPieces(plain)},
  };
  // What the engine runs (parttransfer::FilePartDownloader on one shared parttransfer::PartFile),
  // with the engine's write-back or another.
  auto partDownloader = [&](std::optional<benchsupport::WriteBackWay> way) {
    return [&, way](int, const std::string& path) {
      std::optional<benchsupport::UseWriteBack> use;
      if (way) use.emplace(*way);
      auto file = st::zel::parttransfer::PartFile::Open(path);
      if (!file) return false;
      st::zel::parttransfer::FilePartDownloader down(*made);
      int64_t n = 0;
      std::vector<datatransfer::model::PartPtr> ps;
      for (const Part& p : parts) {
        auto tp = std::make_shared<datatransfer::model::TransferPart>();
        tp->PartNumber = ++n;
        tp->Offset = p.offset;
        tp->Size = p.size;
        tp->Url = url;
        ps.push_back(tp);
      }
      return onThreads(parts, [&](const Part& p) {
        const auto& part = ps[static_cast<size_t>(&p - parts.data())];
        return !down.Download(base::Context::Background(), **file, part, nullptr);
      });
    };
  };
  ways.push_back({"our lock, per-block write-back", inBlocks(lockedWriteBack)});
  ways.push_back({"the part downloader", partDownloader(std::nullopt)});
  ways.push_back({"the part downloader, no early write-back",
                  partDownloader(benchsupport::WriteBackWay{"", 0, false})});
  ways.push_back({"the part downloader, per-block write-back",
                  partDownloader(benchsupport::WriteBackWay{"", 0, true})});
  for (const benchsupport::WriteBackWay& w : benchsupport::SpanWaysFromEnvironment()) {
    ways.push_back({"the part downloader, " + w.name, partDownloader(w)});
  }

  // Each run: a new file, the parts fetched into it, the file flushed. Beside the ways, what the
  // downloads are measured by: a copy of the file flushed, and curl fetching it (left to the
  // kernel to write).
  const fs::path dst = dir / "dst.bin";
  std::vector<benchsupport::Contender> quiet;
  for (const Way& w : ways) {
    quiet.emplace_back(w.name, true, [&dst, fetch = w.fetch] {
      const int fd = ::open(dst.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600);
      const bool ok = fd >= 0 && fetch(fd, dst.string()) && ::fsync(fd) == 0;
      if (fd >= 0) ::close(fd);
      return ok;
    });
  }
  const std::string cpSync = fmt::format("cp {0} {1} && sync {1}", src.string(), dst.string());
  const std::string curl = fmt::format("curl -s -o {} {}", dst.string(), url);
  quiet.emplace_back("cp + sync", false, [cpSync] { return std::system(cpSync.c_str()) == 0; });
  quiet.emplace_back("curl -o", false, [curl] { return std::system(curl.c_str()) == 0; });
  std::vector<benchsupport::Contender> pressured = quiet;
  auto clean = [&] {
    fs::remove(dst);
    ::sync();  // every way starts on a disk with nothing of the one before left to write
  };
  const auto durable = [&] { benchsupport::Flush(dst.string()); };
  // Only the ways named in PART_DOWNLOAD_WAYS (separated by commas), only under pressure, for a
  // profile of one way.
  const bool profile = std::getenv("PART_DOWNLOAD_WAYS") != nullptr;
  if (profile) {
    const std::string list = std::string(",") + std::getenv("PART_DOWNLOAD_WAYS") + ",";
    for (auto* cs : {&quiet, &pressured}) {
      std::erase_if(*cs, [&](const benchsupport::Contender& c) {
        return list.find("," + c.name + ",") == std::string::npos;
      });
    }
  } else {
    benchsupport::Rounds(quiet, kRuns, clean, durable);
  }
  {
    benchsupport::DiskPressure pressure(dir / "pressure");
    if (!pressure.Running()) {
      for (auto& c : pressured) c.failed = true;
    }
    benchsupport::Rounds(pressured, kRuns, clean, durable);
  }

  const double gib = double(size) / double(1 << 30);
  fmt::print(
      "{} MiB in {} MiB parts on {} threads, written and flushed (time: best of {}; CPU: user + "
      "system per GiB, median; machine: the whole machine's CPU per GiB until the file is on the "
      "disk, less the idle baseline, median; ratios to cp + sync and to curl -o under the same "
      "load):\n",
      mib, kPartSize >> 20, kThreads, kRuns);
  benchsupport::PrintFigures(profile ? std::vector<benchsupport::Contender>{} : quiet, pressured,
                             gib, 42);
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
