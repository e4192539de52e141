// What the transfer benchmarks share: contenders run side by side in rounds, with the time and
// the CPU time (of this process or of the commands it runs) of each run, and a writer of the
// benchmark's own that keeps a disk busy.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

inline double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One way of doing the job: a command run through the shell (its CPU time is that of the
// children this process waited for) or a call in this process (its own CPU time).
struct Contender {
  Contender(std::string name, bool inProcess, std::function<bool()> once)
      : name(std::move(name)), inProcess(inProcess), once(std::move(once)) {}
  std::string name;
  bool inProcess;
  std::function<bool()> once;
  // Filled by Rounds: the best time, the CPU seconds of every run, whether a run failed.
  double best = 1e9;
  std::vector<double> cpu;
  bool failed = false;
};

// `runs` rounds in which every contender runs once, in turn, after `before`: a machine whose
// load changes treats them alike. A contender that fails is left out from then on.
inline void Rounds(std::vector<Contender>& contenders, int runs,
                   const std::function<void()>& before) {
  using Clock = std::chrono::steady_clock;
  for (int r = 0; r < runs; ++r) {
    for (Contender& c : contenders) {
      if (c.failed) continue;
      before();
      const int who = c.inProcess ? RUSAGE_SELF : RUSAGE_CHILDREN;
      const double cpu0 = CpuSeconds(who);
      const auto start = Clock::now();
      if (!c.once()) {
        c.failed = true;
        continue;
      }
      c.best = std::min(c.best, std::chrono::duration<double>(Clock::now() - start).count());
      c.cpu.push_back(CpuSeconds(who) - cpu0);
    }
  }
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
