// What the transfer benchmarks share: contenders run side by side in rounds, with the time and
// the CPU time of each run (of this process or of the commands it runs, and of the whole
// machine), and a writer of the benchmark's own that keeps a disk busy.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "datatransfer/singlefiletransfer/zel/parttransfer/part_file.h"

extern char** environ;

namespace benchsupport {

// CPU seconds, user and system, of this process (RUSAGE_SELF) or of the children it has
// waited for and everything they waited for (RUSAGE_CHILDREN).
inline double CpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto tv = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

// CPU seconds that the whole machine has spent busy since it started, from /proc/stat: user,
// nice, system, interrupts and soft interrupts of every core. The kernel's own threads, such
// as those that write dirty pages back, are in it; idle, waiting for I/O and time stolen by
// a hypervisor are not.
inline double MachineCpuSeconds() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
  static const double tick = double(::sysconf(_SC_CLK_TCK));
  return (user + nice + system + irq + softirq) / tick;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One way of doing the job: a command run through the shell (its CPU time is that of the
// children this process waited for) or a call in this process (its own CPU time). Beside it,
// the CPU time of the whole machine from the start of the run until its file is on the disk,
// less what the machine spent in the same time just before (the idle baseline, the benchmark's
// own disk writer included): write-back that the kernel's threads do for a command that
// leaves its file to them is counted as well as write-back that a process starts itself.
struct Contender {
  Contender(std::string name, bool inProcess, std::function<bool()> once)
      : name(std::move(name)), inProcess(inProcess), once(std::move(once)) {}
  std::string name;
  bool inProcess;
  std::function<bool()> once;
  // Filled by Rounds: the best time, the CPU seconds of every run (its own, and the machine's),
  // whether a run failed.
  double best = 1e9;
  std::vector<double> cpu;
  std::vector<double> machine;
  bool failed = false;
};

// How long the machine's idle baseline is measured before each run.
inline constexpr std::chrono::milliseconds kBaseline{300};

// `runs` rounds in which every contender runs once, in turn, after `before`: a machine whose
// load changes treats them alike. After each run `durable` makes its file durable (nothing
// to do for a contender that flushed it itself); that is counted in the machine's CPU time,
// not in the run's time. A contender that fails is left out from then on.
inline void Rounds(
    std::vector<Contender>& contenders, int runs, const std::function<void()>& before,
    const std::function<void()>& durable = [] {}) {
  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  };
  for (int r = 0; r < runs; ++r) {
    for (Contender& c : contenders) {
      if (c.failed) continue;
      before();
      const auto idleStart = Clock::now();
      const double idle0 = MachineCpuSeconds();
      std::this_thread::sleep_for(kBaseline);
      const double idleRate = (MachineCpuSeconds() - idle0) / since(idleStart);
      const int who = c.inProcess ? RUSAGE_SELF : RUSAGE_CHILDREN;
      const double cpu0 = CpuSeconds(who);
      const double machine0 = MachineCpuSeconds();
      const auto start = Clock::now();
      if (!c.once()) {
        c.failed = true;
        continue;
      }
      const double took = since(start);
      c.best = std::min(c.best, took);
      c.cpu.push_back(CpuSeconds(who) - cpu0);
      durable();
      c.machine.push_back(MachineCpuSeconds() - machine0 - idleRate * since(start));
      // Each run's figures, for a machine whose figures scatter.
      if (std::getenv("BENCH_EACH_RUN")) {
        std::fprintf(stderr, "%s: %.3f s, CPU %.3f s, machine %.3f s (idle %.3f/s)\n",
                     c.name.c_str(), took, c.cpu.back(), c.machine.back(), idleRate);
      }
    }
  }
}

// The contender of `contenders` named `name` that ran, or nothing.
inline const Contender* Find(const std::vector<Contender>& contenders, const std::string& name) {
  for (const Contender& c : contenders) {
    if (c.name == name && !c.failed && !c.cpu.empty()) return &c;
  }
  return nullptr;
}

// One line per contender of `busy` (the rounds beside the disk writer), after the same one of
// `quiet` (left out where it is empty): its best time and that against cp + sync's, its CPU per
// GiB and that against curl -o's, all within the same rounds, and the machine's CPU per GiB.
// `gib`: the GiB each run moves.
inline void PrintFigures(const std::vector<Contender>& quiet, const std::vector<Contender>& busy,
                         double gib, int nameWidth) {
  auto cell = [gib](const std::vector<Contender>& all, const Contender& c) {
    if (c.failed || c.cpu.empty()) {
      return fmt::format("{:>8} {:>9} {:>9} {:>7} {:>8}", c.failed ? "failed" : "-", "", "", "",
                         "");
    }
    const Contender* cpSync = Find(all, "cp + sync");
    const Contender* curl = Find(all, "curl -o");
    const double cpu = Median(c.cpu) / gib;
    return fmt::format("{:7.3f}s {:8.2f}x {:9.3f} {:6.2f}x {:8.3f}", c.best,
                       cpSync ? c.best / cpSync->best : -1.0, cpu,
                       curl ? cpu / (Median(curl->cpu) / gib) : -1.0, Median(c.machine) / gib);
  };
  fmt::print("{:<{}} {:>8} {:>9} {:>9} {:>7} {:>8} | {:>8} {:>9} {:>9} {:>7} {:>8}\n", "",
             nameWidth, "quiet", "x cp+sync", "CPU s/GiB", "x curl", "machine", "busy", "x cp+sync",
             "CPU s/GiB", "x curl", "machine");
  for (size_t i = 0; i < busy.size(); ++i) {
    fmt::print("{:<{}} {} | {}\n", busy[i].name, nameWidth,
               quiet.empty() ? fmt::format("{:>45}", "") : cell(quiet, quiet[i]),
               cell(busy, busy[i]));
  }
}

// A way of starting the disk on what a download has written before the flush at the end, set
// in the engine's part file while a UseWriteBack lives:
//   spans         the engine's: each span of `span` bytes in file order, once it and everything
//                 before it has been written
//   none          everything left to the flush at the end (what a copy does)
//   per block     each 512 KiB block right after its write, on the part thread that wrote it
//                 (here inside the file's write lock, where the engine once did it just after)
struct WriteBackWay {
  std::string name;
  int64_t span = 0;
  bool perBlock = false;
};

// The span ways that DOWNLOAD_WRITE_BACK_SPANS names: sizes in MiB separated by commas
// ("8,32,64"), named as "8 MiB spans".
inline std::vector<WriteBackWay> SpanWaysFromEnvironment() {
  std::vector<WriteBackWay> ways;
  const char* spans = std::getenv("DOWNLOAD_WRITE_BACK_SPANS");
  const std::string list = spans ? spans : "";
  for (size_t at = 0; at < list.size();) {
    const size_t end = std::min(list.find(',', at), list.size());
    const int64_t mib = std::atoll(list.substr(at, end - at).c_str());
    ways.push_back({std::to_string(mib) + " MiB spans", mib << 20, false});
    at = end + 1;
  }
  return ways;
}

// Sets a way in the engine's part file until the object goes: files opened meanwhile use it.
class UseWriteBack {
 public:
  explicit UseWriteBack(const WriteBackWay& way) {
    namespace pt = datatransfer::singlefiletransfer::zel::parttransfer;
    pt::writeBackSpan = way.span;
    if (way.perBlock) {
      pt::hookPwrite = [](int fd, const void* buf, size_t len, off_t offset) {
        const ssize_t w = ::pwrite(fd, buf, len, offset);
        if (w > 0) (void)::sync_file_range(fd, offset, w, SYNC_FILE_RANGE_WRITE);
        return w;
      };
    }
  }
  ~UseWriteBack() {
    namespace pt = datatransfer::singlefiletransfer::zel::parttransfer;
    pt::writeBackSpan = saved_;
    pt::hookPwrite = ::pwrite;
  }
  UseWriteBack(const UseWriteBack&) = delete;
  UseWriteBack& operator=(const UseWriteBack&) = delete;

 private:
  const int64_t saved_ = datatransfer::singlefiletransfer::zel::parttransfer::writeBackSpan;
};

// Makes the file at `path` durable, if it is not yet.
inline void Flush(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

inline constexpr const char* kWriterFlag = "--disk-writer";

// The disk pressure: 2 GiB files written in 1 MiB blocks and flushed, one after another, in
// `dir`, as `dd bs=1M count=2048 conv=fsync` in a loop does, until the process is killed or
// its parent ends.
inline int DiskWriter(const std::string& dir) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::prctl(PR_SET_NAME, "disk-writer");  // told apart from the contenders in a profile
  std::vector<char> block(size_t{1} << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string path = dir + "/pressure.bin";
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    for (int i = 0; i < 2048; ++i) {
      if (::write(fd, block.data(), block.size()) < 0) return 1;
    }
    ::fsync(fd);
    ::close(fd);
  }
}

// Call first in main: when the program was started as the disk writer, runs it and never
// returns.
inline void RunAsDiskWriter(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kWriterFlag) == 0) std::exit(DiskWriter(argv[2]));
}

// The disk writer on `dir`, as a process of its own (this program started again), so that its
// CPU time is nobody's figure; killed when the object goes.
class DiskPressure {
 public:
  explicit DiskPressure(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string flag = kWriterFlag, d = dir.string();
    char* argv[] = {self.data(), flag.data(), d.data(), nullptr};
    if (::posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // until the disk is busy
  }
  ~DiskPressure() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  DiskPressure(const DiskPressure&) = delete;
  DiskPressure& operator=(const DiskPressure&) = delete;
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace benchsupport
