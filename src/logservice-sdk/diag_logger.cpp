/*
 * Writes the library's diagnostic records as logfmt or JSON lines to standard output or to a file
 * that rotates by size. A record is a flat list of alternating keys and values; LogAt puts the
 * level in front, LineLogger filters by it, adds time and caller, formats the line and hands it to
 * a Sink. Each sink has its own mutex, so loggers may be used from several threads. The shared
 * logger is built from environment variables on first use, while logConfig builds one from a
 * settings record. MemoryDiagLogger keeps its records in memory instead of writing them.
 */
#include "logservice-sdk/diag_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/fs/fs.h"
#include "base/json/writer.h"
#include "base/time/time.h"

namespace logservicesdk {

// Atomic, so the level can be changed while other threads are logging.
std::atomic<int> GlobalDebugLevel{0};

// A higher global level lets more through: at 2, the levels 0, 1 and 2 match and 3 does not.
bool IsDebugLevelMatched(int level) { return level <= GlobalDebugLevel.load(); }

void LogAt(const DiagLoggerPtr& logger, std::string_view level, std::vector<std::string> elements,
           std::source_location where) {
  // A null logger turns diagnostics off, so callers need no check of their own.
  if (!logger) return;
  // The level pair has to come first, because LineLogger looks for it only at the front of the
  // record.
  elements.insert(elements.begin(), {"level", std::string(level)});
  (void)logger->Log(std::move(elements), where);  // diagnostics never fail their caller
}

namespace {

// ---- line formats ----

bool needsQuotes(std::string_view v) {
  // An empty value is quoted, so that it shows as "" after the equals sign.
  if (v.empty()) return true;
  // The unsigned type matters: as signed char, the bytes of non-ASCII text would be negative and
  // count as control characters.
  for (unsigned char c : v) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
  }
  return false;
}

void appendLogfmtValue(std::string& out, std::string_view v) {
  if (!needsQuotes(v)) {
    out += v;
    return;
  }
  base::json::AppendQuoted(out, v, false);
}

// An odd final key gets the value "(MISSING)".
std::string formatLine(const std::vector<std::string>& e, bool json) {
  std::string out;
  if (json) out += '{';
  // Takes one pair per round. The record {"level", "info", "n"} becomes level=info n=(MISSING) in
  // logfmt.
  for (size_t i = 0; i < e.size(); i += 2) {
    const std::string& key = e[i];
    std::string_view value = i + 1 < e.size() ? std::string_view(e[i + 1]) : "(MISSING)";
    if (i > 0) out += json ? "," : " ";
    if (json) {
      base::json::AppendQuoted(out, key, false);
      out += ':';
      base::json::AppendQuoted(out, value, false);
    } else {
      appendLogfmtValue(out, key);
      out += '=';
      appendLogfmtValue(out, value);
    }
  }
  if (json) out += '}';
  out += '\n';
  return out;
}

// ---- outputs ----

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes a finished line, newline included. Loggers can call it from several threads, so each
  // implementation does its own locking.
  virtual base::Error Write(std::string_view line) = 0;
};

class StdoutSink final : public Sink {
 public:
  base::Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // write may accept only part of the line, so the loop goes on with the rest; a call
    // interrupted by a signal is repeated.
    while (!line.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("write standard output: {}", std::strerror(errno));
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  std::mutex mu_;  // one record at a time reaches standard output
};

// Loggers on standard output share this one sink and so its mutex, which keeps their lines from
// mixing.
std::shared_ptr<Sink> stdoutSink() {
  // Never destroyed: producer threads may still use it while static objects go at exit.
  static const auto& sink = *new std::shared_ptr<StdoutSink>(std::make_shared<StdoutSink>());
  return sink;
}

// A file rotated by size: the full file is renamed with its rotation time in UTC
// ("name-2006-01-02T15-04-05.000.ext"), gzip-compressed when asked, and backups beyond the
// kept count are removed (0 keeps every one).
class RotatingSink final : public Sink {
 public:
  RotatingSink(std::string name, int64_t maxBytes, int keep, bool compress)
      : name_(std::move(name)), maxBytes_(maxBytes), keep_(keep), compress_(compress) {}

  base::Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // The file is opened by the first Write, not by the constructor, so a bad path shows up as a
    // write error. If reopening fails after a rotation, the next Write tries again here.
    if (!fd_.Valid()) {
      if (auto err = open()) return err;
    }
    // Rotation comes before the line that would pass the limit: with a limit of 100 bytes, 90 in
    // the file and 20 to write, the file is rotated first. An empty file is never rotated, so a
    // single line of 150 bytes is written whole.
    if (size_ + static_cast<int64_t>(line.size()) > maxBytes_ && size_ > 0) {
      if (auto err = rotate()) return err;
    }
    while (!line.empty()) {
      ssize_t n = ::write(fd_.Get(), line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("write {}: {}", name_, std::strerror(errno));
      }
      // Counted piece by piece, so size_ stays right even if a later piece fails.
      size_ += n;
      line.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  base::Error open() {
    std::error_code ec;
    auto dir = std::filesystem::path(name_).parent_path();
    // A failure here is not reported on its own; the open below then fails and gives the error.
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    const int fd = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return base::Errorf("open {}: {}", name_, std::strerror(errno));
    fd_.Reset(fd);
    struct stat st {};
    // Counting starts from what the file already holds, so a restarted process keeps to the same
    // limit.
    size_ = ::fstat(fd_.Get(), &st) == 0 ? st.st_size : 0;
    return {};
  }

  base::Error rotate() {
    // Closes the file before the rename. The descriptor stays invalid until open succeeds, which
    // is what lets a later Write retry.
    fd_.Reset();
    std::filesystem::path p(name_);
    auto now = std::chrono::system_clock::now();
    auto t = base::FromSysTime(now);
    // The 23 characters are 10 for the date, 1 for the T and 12 for the time with milliseconds, so
    // the zone is cut off.
    std::string stamp = base::FormatRFC3339NanoFixed(t).substr(0, 23);  // 2006-01-02T15:04:05.000
    for (char& c : stamp) {
      if (c == ':') c = '-';
    }
    std::string backup =
        (p.parent_path() / (p.stem().string() + "-" + stamp + p.extension().string())).string();
    std::error_code ec;
    // If the rename fails, compression is skipped and open goes on appending to the same file, so
    // the line is still logged.
    std::filesystem::rename(p, backup, ec);
    if (!ec && compress_) gzipFile(backup);
    // Runs after compression, when the new backup has its final name and counts as one file.
    prune();
    return open();
  }

  static void gzipFile(const std::string& path) {
    const base::fs::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.Valid()) return;
    std::string gz = path + ".gz";
    gzFile out = gzopen(gz.c_str(), "wb");
    bool ok = out != nullptr;
    char buf[65536];
    ssize_t n;
    while (ok && (n = ::read(in.Get(), buf, sizeof buf)) > 0) {
      ok = gzwrite(out, buf, static_cast<unsigned>(n)) == n;
    }
    // gzclose writes out the data still buffered, so its result decides as well whether the
    // compressed copy is complete.
    if (out && gzclose(out) != Z_OK) ok = false;
    std::error_code ec;
    std::filesystem::remove(ok ? path : gz, ec);
  }

  void prune() {
    if (keep_ <= 0) return;
    std::filesystem::path p(name_);
    std::string prefix = p.stem().string() + "-";
    std::set<std::string> backups;  // names sort by their time
    std::error_code ec;
    // A bare file name has an empty parent path, which cannot be listed, so the current directory
    // stands in for it.
    auto dir = p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path();
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::string n = e.path().filename().string();
      if (n.starts_with(prefix) && n != p.filename().string()) backups.insert(e.path().string());
    }
    // Removes from the front of the sorted set: with keep_ at 2 and four names, the first two go.
    while (static_cast<int>(backups.size()) > keep_) {
      std::filesystem::remove(*backups.begin(), ec);
      backups.erase(backups.begin());
    }
  }

  const std::string name_;
  const int64_t maxBytes_;
  const int keep_;
  const bool compress_;
  std::mutex mu_;  // guards fd_ and size_: one record at a time reaches the file
  base::fs::Fd fd_;
  int64_t size_ = 0;
};

// ---- loggers ----

struct Options {
  std::shared_ptr<Sink> sink;
  bool json = false;
  bool filtered = false;
  std::set<std::string, std::less<>> allowed;  // levels written when filtered
  bool timeAndCaller = false;
};

class LineLogger final : public DiagLogger {
 public:
  explicit LineLogger(Options o) : o_(std::move(o)) {}

  base::Error Log(std::vector<std::string> e, std::source_location where) const override {
    // Only a record that starts with its level can be filtered; one without a level is written
    // whatever the settings.
    bool hasLevel = e.size() >= 2 && e[0] == "level";
    if (o_.filtered && hasLevel && !o_.allowed.contains(e[1])) return {};
    if (o_.timeAndCaller) {
      std::string file = where.file_name();
      if (auto slash = file.rfind('/'); slash != std::string::npos) file = file.substr(slash + 1);
      std::vector<std::string> tc = {
          "time", base::FormatRFC3339Nano(base::FromSysTime(std::chrono::system_clock::now())),
          "caller", file + ":" + std::to_string(where.line())};
      // Time and caller go behind the level pair, or to the front when there is none, so a line
      // starts with level, time and caller.
      e.insert(e.begin() + (hasLevel ? 2 : 0), tc.begin(), tc.end());
    }
    return o_.sink->Write(formatLine(e, o_.json));
  }

 private:
  const Options o_;
};

// The names must match exactly. Other text, the empty one included, gives the same set as "info".
std::set<std::string, std::less<>> allowedLevels(std::string_view level) {
  if (level == "debug") return {"debug", "info", "warn", "error"};
  if (level == "warn") return {"warn", "error"};
  if (level == "error") return {"error"};
  return {"info", "warn", "error"};
}

// A whole decimal number, or nullopt for anything else (the empty text included).
std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    // The limit is tested before multiplying, so v * 10 + 9 cannot overflow. This also refuses the
    // last few values below INT64_MAX, and a sign is refused like any other character that is not
    // a digit.
    if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// An unset variable and an empty one look the same to the caller.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

DiagLoggerPtr GenerateInnerLogger(std::string_view logFileName, std::string_view isJsonType,
                                  std::string_view logMaxSize, std::string_view logFileBackupCount,
                                  std::string_view allowLogLevel) {
  Options o;
  // Without a file name the logger is plain: logfmt lines, no level filter, and no time or caller.
  if (logFileName.empty()) {
    o.sink = stdoutSink();
    return std::make_shared<LineLogger>(std::move(o));
  }
  bool jsonFlag = isJsonType == "true";
  if (logFileName == "stdout") {
    o.sink = stdoutSink();
    o.json = jsonFlag;
  } else {
    // "0" means 10 megabytes and 10 kept files; unset or unreadable leaves the writer's
    // defaults (100 megabytes, every file kept).
    int64_t sizeMB = 100;
    if (auto v = parseInt(logMaxSize)) sizeMB = *v == 0 ? 10 : *v;
    int keep = 0;
    if (auto v = parseInt(logFileBackupCount)) keep = *v == 0 ? 10 : static_cast<int>(*v);
    o.sink =
        std::make_shared<RotatingSink>(std::string(logFileName), sizeMB * 1'048'576, keep, true);
    o.json = !jsonFlag;
  }
  o.filtered = true;
  o.allowed = allowedLevels(allowLogLevel);
  o.timeAndCaller = true;
  return std::make_shared<LineLogger>(std::move(o));
}

// The values are passed on as text and interpreted in GenerateInnerLogger. Logger calls this once,
// so later changes to the environment do not reach the shared logger.
DiagLoggerPtr initDefaultKSVLogger() {
  std::string name = env("KSV_SDK_LOG_FILE_NAME");
  std::string json = env("KSV_SDK_IS_JSON_TYPE");
  std::string size = env("KSV_SDK_LOG_MAX_SIZE");
  std::string count = env("KSV_SDK_LOG_FILE_BACKUP_COUNT");
  std::string level = env("KSV_SDK_ALLOW_LOG_LEVEL");
  return GenerateInnerLogger(name, json, size, count, level);
}

// The static is initialized once, even when several threads make the first call together.
const DiagLoggerPtr& Logger() {
  // Never destroyed: producer threads may still use it while static objects go at exit.
  static const DiagLoggerPtr& logger = *new DiagLoggerPtr(initDefaultKSVLogger());
  return logger;
}

// Writes the defaults back into the caller's settings: with a file name and LogMaxSize 0, the
// caller finds 10 there afterwards. Without a file name the two limits are left alone.
DiagLoggerPtr logConfig(DiagLogSettings& s) {
  Options o;
  if (s.LogFileName.empty()) {
    o.sink = stdoutSink();
    o.json = s.IsJsonType;
  } else {
    if (s.LogMaxSize == 0) s.LogMaxSize = 10;
    if (s.LogMaxBackups == 0) s.LogMaxBackups = 10;
    // The size is widened before multiplying, so 4096 megabytes give 4294967296 bytes instead of
    // overflowing 32 bits.
    o.sink = std::make_shared<RotatingSink>(s.LogFileName, int64_t{s.LogMaxSize} * 1'048'576,
                                            s.LogMaxBackups, s.LogCompress);
    o.json = !s.IsJsonType;
  }
  o.filtered = true;
  o.allowed = allowedLevels(s.AllowLogLevel);
  o.timeAndCaller = true;
  return std::make_shared<LineLogger>(std::move(o));
}

// Lives behind a pointer, so that Log can append to it although Log is const.
struct MemoryDiagLogger::State {
  std::mutex mu;  // guards records
  std::vector<std::vector<std::string>> records;
};

MemoryDiagLogger::MemoryDiagLogger() : state_(std::make_shared<State>()) {}

base::Error MemoryDiagLogger::Log(std::vector<std::string> elements, std::source_location) const {
  std::lock_guard lock(state_->mu);
  // Keeps the record as given, without filter, time or caller, so tests see just the elements that
  // were passed.
  state_->records.push_back(std::move(elements));
  return {};
}

std::vector<std::vector<std::string>> MemoryDiagLogger::Records() const {
  std::lock_guard lock(state_->mu);
  // The copy is made while the lock is held, so the caller can read it while other threads go on
  // logging.
  return state_->records;
}

}  // namespace logservicesdk
