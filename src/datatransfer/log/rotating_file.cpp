/*
 * Appends records to a size-limited log file, moves full files to time-stamped backups and deletes
 * old backups on a thread of its own. Write holds one lock through opening, rotating and writing,
 * so a record is never split over two files. The clean-up thread shares only two flags with the
 * writers, under a second lock, and works from the folder listing. Backup names carry all it
 * needs: the stamp written at rotation is parsed back to sort and age them, so writer and parser
 * must keep the same format.
 */
#include "datatransfer/log/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/fs/fs.h"

namespace datatransfer::log {

namespace {

// Also used as a mask on existing modes: 0644 becomes 0600, while 0400 stays 0400.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

std::string errnoText(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// "app.log" gives ".", "/app.log" gives "/" and "/a/app.log" gives "/a", so the result can always
// be opened as a folder.
std::string dirOf(std::string_view path) {
  const size_t cut = path.rfind('/');
  if (cut == std::string_view::npos) return ".";
  if (cut == 0) return "/";
  return std::string(path.substr(0, cut));
}

std::string baseOf(std::string_view path) {
  const size_t cut = path.rfind('/');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The name without its extension and the extension (".log").
std::pair<std::string, std::string> splitExt(std::string_view name) {
  // Only the last dot counts: "app.1.log" splits into "app.1" and ".log".
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// Zero padding keeps the stamp at 23 characters for four-digit years, the length parseStamp
// insists on. Nanoseconds are cut, not rounded: 7,900,000 becomes ".007".
std::string utcStamp(base::UnixTime t) {
  const time_t secs = static_cast<time_t>(t.seconds);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     t.nanos / 1'000'000);
}

// Reads the stamp utcStamp writes; nullopt for anything else.
std::optional<base::UnixTime> parseStamp(std::string_view s) {
  if (s.size() != 23) return std::nullopt;
  int y, mo, d, h, mi, se, ms;
  char tail;
  const std::string text(s);
  // Seven conversions mean that all the numbers were read and the trailing %c found nothing; an
  // eighth means text was left over.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h, &mi, &se, &ms,
                  &tail) != 7) {
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm reads the fields as UTC, the reverse of gmtime_r; mktime would shift the time by the
  // local zone.
  const time_t secs = timegm(&tm);
  if (secs == static_cast<time_t>(-1)) return std::nullopt;
  return base::UnixTime{static_cast<int64_t>(secs), ms * 1'000'000};
}

}  // namespace

// "logs/app.log" becomes "logs/app-2006-01-02T15-04-05.000.log". A name without a folder stays
// without one.
std::string BackupName(std::string_view filename, base::UnixTime t) {
  const std::string dir = dirOf(filename);
  auto [prefix, ext] = splitExt(baseOf(filename));
  std::string name = fmt::format("{}-{}{}", prefix, utcStamp(t), ext);
  return filename.find('/') == std::string_view::npos ? name : dir + "/" + name;
}

// The clean-up thread starts here but sleeps until the first request. clock_ is read from
// options_, since the parameter has been moved from by then.
RotatingFile::RotatingFile(RotatingFileOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : base::RealClock()),
      cleaner_([this](std::stop_token stop) { cleanupLoop(stop); }) {
  // A log left readable by others (by an older version or by hand) is made private when the
  // log is opened, before its first record. Failing that is left to the first write, which
  // narrows the mode again on the file it opens.
  (void)base::fs::Narrow(options_.filename, kFileMode);
}

RotatingFile::~RotatingFile() {
  cleaner_.request_stop();
  if (cleaner_.joinable()) cleaner_.join();
}

base::Error RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const auto len = static_cast<int64_t>(bytes.size());
  // Checked before the file is touched: such a record would not fit even an empty file, so
  // rotating for it would be useless.
  if (len > options_.maxSizeBytes) {
    return base::Errorf("write length {} exceeds maximum file size {}", len, options_.maxSizeBytes);
  }
  // True before the first write and also after a failed rotation, so the next record tries to open
  // the file again.
  if (!fd_.Valid()) {
    if (base::Error err = openExistingOrNew(bytes.size())) return err;
  }
  // A record may fill the file exactly: with a limit of 100 and 70 bytes written, 30 more stay in
  // this file and 31 rotate first.
  if (size_ + len > options_.maxSizeBytes) {
    if (base::Error err = rotate()) return err;
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.Get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::NewError(errnoText("write", options_.filename, errno));
    }
    // write may take only part of the record. Counting each part keeps size_ equal to what reached
    // the file even if a later part fails.
    size_ += n;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error RotatingFile::Sync() { return {}; }

base::Error RotatingFile::openExistingOrNew(size_t writeLen) {
  requestCleanup();
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return base::Errorf("error getting log file info: {}",
                        errnoText("stat", options_.filename, errno));
  }
  // Stricter than the check in Write: with a limit of 100, a 60-byte file found on opening is
  // rotated for a 40-byte record, as reaching the limit is enough here.
  if (st.st_size + static_cast<int64_t>(writeLen) >= options_.maxSizeBytes) return rotate();
  const int fd = ::open(options_.filename.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC);
  if (fd < 0) return openNew();  // cannot append: start over as a rotation would
  // A file left by an older version may be readable by others; logs are private.
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & kFileMode);
  fd_.Reset(fd);
  // Counting starts from the bytes already there, so the limit covers records from earlier runs
  // too.
  size_ = st.st_size;
  return {};
}

// Called with no file open. An existing file is moved away first, so the open below starts an
// empty one.
base::Error RotatingFile::openNew() {
  const std::string dir = dirOf(options_.filename);
  if (base::Error err = base::fs::MakeDirs(dir, kDirMode)) {
    return base::Wrap(err, "can't make directories for new logfile");
  }
  mode_t mode = kFileMode;
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) == 0) {
    // Keep the old file's mode, never wider than a private file.
    mode = st.st_mode & kFileMode;
    const std::string backup = BackupName(options_.filename, base::FromSysTime(clock_.Now()));
    if (::rename(options_.filename.c_str(), backup.c_str()) != 0) {
      // Returning here keeps the old records, since the open below would truncate the file still
      // under this name.
      return base::Errorf(
          "can't rename log file: {}",
          fmt::format("rename {} {}: {}", options_.filename, backup, std::strerror(errno)));
    }
  }
  const int fd = ::open(options_.filename.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return base::Errorf("can't open new logfile: {}", errnoText("open", options_.filename, errno));
  }
  fd_.Reset(fd);
  size_ = 0;
  return {};
}

base::Error RotatingFile::rotate() {
  // Closed before the rename. If openNew then fails, fd_ stays invalid, which sends the next Write
  // back to opening.
  fd_.Reset();
  if (base::Error err = openNew()) return err;
  // Asked for after the rename, so that the run counts the new backup as well.
  requestCleanup();
  return {};
}

void RotatingFile::requestCleanup() {
  std::lock_guard lock(cleanupMu_);
  // A flag, not a count: requests made before the thread wakes are served by one run.
  cleanupPending_ = true;
  cleanupCv_.notify_all();
}

bool RotatingFile::WaitCleanupsDone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(cleanupMu_);
  // Both flags are needed: a request may be waiting while none runs, and a run may go on with
  // nothing waiting.
  return cleanupCv_.wait_for(lock, timeout, [&] { return !cleanupPending_ && !cleanupRunning_; });
}

void RotatingFile::cleanupLoop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(cleanupMu_);
      // False only when a stop is asked for and nothing is pending, so a request made before the
      // destructor still gets its run.
      if (!cleanupCv_.wait(lock, stop, [&] { return cleanupPending_; })) return;
      // Cleared before the run, so a request that arrives during it leads to another. Both flags
      // change under one lock, so WaitCleanupsDone cannot see a gap between them.
      cleanupPending_ = false;
      cleanupRunning_ = true;
    }
    // Runs without the lock, so a writer asking for a clean-up does not wait for the folder scan.
    cleanup();
    std::lock_guard lock(cleanupMu_);
    cleanupRunning_ = false;
    cleanupCv_.notify_all();
  }
}

void RotatingFile::cleanup() {
  if (options_.maxBackups <= 0 && options_.maxAgeDays <= 0) return;
  const std::string dir = dirOf(options_.filename);
  auto [stem, ext] = splitExt(baseOf(options_.filename));
  const std::string prefix = stem + "-";

  struct Backup {
    std::string name;
    base::UnixTime time;
  };
  std::vector<Backup> backups;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;  // a failed clean-up leaves the backups in place
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The length test keeps prefix and extension from overlapping and leaves at least one
    // character between them for the stamp.
    if (name.size() <= prefix.size() + ext.size() || !name.starts_with(prefix) ||
        !name.ends_with(ext)) {
      continue;
    }
    // For "app-2006-01-02T15-04-05.000.log" the middle is 31 - 4 - 4 = 23 characters. A file such
    // as "app-notes.log" has no stamp there and is left alone.
    auto t = parseStamp(name.substr(prefix.size(), name.size() - prefix.size() - ext.size()));
    if (t) backups.push_back({std::string(name), *t});
  }
  ::closedir(d);
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<std::string> remove;
  if (options_.maxBackups > 0 && backups.size() > static_cast<size_t>(options_.maxBackups)) {
    // Newest come first, so with maxBackups 3 and five backups, entries 3 and 4 go. The resize
    // then keeps the age check from listing them twice.
    for (size_t i = options_.maxBackups; i < backups.size(); ++i) remove.push_back(backups[i].name);
    backups.resize(options_.maxBackups);
  }
  if (options_.maxAgeDays > 0) {
    // Age comes from the stamp in the name, not from the file's modification time, and a day is a
    // plain 24 hours.
    const auto cutoff =
        base::FromSysTime(clock_.Now() - std::chrono::hours(24) * options_.maxAgeDays);
    for (const Backup& b : backups)
      if (b.time < cutoff) remove.push_back(b.name);
  }
  // Failures are ignored; a backup that could not be removed is found again by the next run.
  for (const std::string& name : remove) ::unlink((dir + "/" + name).c_str());
}

}  // namespace datatransfer::log
