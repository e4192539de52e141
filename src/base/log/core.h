// Output cores: where a logger's records go and how they are encoded.
//
// A Logger hands every record that passes its checks to a Core. The JSON core encodes the
// record as one JSON line and hands it to a WriteSyncer in one write; a tee hands it to several
// cores, which is how a file core and a remote core are joined. Cores are immutable once made
// and safe to use from any number of threads; their sinks serialise writes themselves.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/log/field.h"
#include "base/log/level.h"
#include "base/time/time.h"

namespace base::log {

// One record as a core sees it.
struct Entry {
  Level level = Level::Info;
  UnixTime time;
  std::string caller;        // "dir/file.cpp:12"; empty when unknown
  std::string_view message;  // written unchanged
  std::string_view name;     // logger name; none of the system's loggers is named
  std::string stack;         // empty: no "StackTrace" key
};

// A byte sink that takes whole records.
class WriteSyncer {
 public:
  virtual ~WriteSyncer() = default;
  // Writes one record's bytes in one piece.
  virtual base::Error Write(std::string_view bytes) = 0;
  // Asks the sink to persist what was written.
  virtual base::Error Sync() = 0;
};
using WriteSyncerPtr = std::shared_ptr<WriteSyncer>;

class Core;
using CorePtr = std::shared_ptr<const Core>;

class Core {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(Level level) const = 0;
  // A core that also carries `fields` on every record (after the ones it already carries).
  virtual CorePtr With(std::span<const Field> fields) const = 0;
  // Writes one record with the fields of its call. The logger has checked Enabled().
  virtual base::Error Write(const Entry& entry, std::span<const Field> fields) const = 0;
  virtual base::Error Sync() const = 0;
  // What a fatal record does before the process ends at once: persists what this core keeps
  // locally, waiting on nothing remote. A core whose records travel to a peer does nothing
  // here, since the peer may never answer. Sync by default.
  virtual base::Error SyncBeforeExit() const { return Sync(); }
};

// Renders a point in time as the text of "Timestamp" and of time fields.
using TimeFormatter = std::string (*)(UnixTime);

struct EncoderConfig {
  std::string levelKey = "Level";
  std::string timeKey = "Timestamp";
  std::string nameKey = "Logger";
  std::string callerKey = "Caller";
  std::string messageKey = "Message";
  std::string stacktraceKey = "StackTrace";
  TimeFormatter timeFormat = nullptr;  // required
};

// Local time, RFC 3339 with up to nine fraction digits ("Z" or "+hh:mm").
std::string FormatLocalRFC3339Nano(UnixTime t);
// Local date and time with six fraction digits and the fixed text "+0800" after it, whatever
// the machine's zone: "2006-01-02T15:04:05.000000+0800".
std::string FormatStdoutTimestamp(UnixTime t);
// The same at a given offset east of UTC, for the formatters above and for tests.
std::string FormatStdoutTimestampAt(UnixTime t, int utcOffsetSeconds);
// The machine's offset east of UTC at `t`, in seconds.
int LocalUTCOffset(UnixTime t);

// Appends `,"key":value` for one field (nothing for the empty field).
void AppendJSONField(std::string& out, const Field& field, TimeFormatter timeFormat);
// The whole line of one record, ended by a line feed. `carried` holds the already encoded
// fields the core carries (each starting with a comma).
std::string EncodeJSONLine(const EncoderConfig& config, const Entry& entry,
                           std::string_view carried, std::span<const Field> fields);

// A core that writes JSON lines at or above `minLevel` to `out`.
CorePtr NewJSONCore(Level minLevel, EncoderConfig config, WriteSyncerPtr out);
// A core that hands each record to every given core whose level passes it, in order.
CorePtr NewTee(std::vector<CorePtr> cores);

// The process's standard output (one write(2) per record, retried on short writes).
WriteSyncerPtr StdoutSyncer();

// Keeps every record in memory; for tests and diagnostics.
class MemorySyncer final : public WriteSyncer {
 public:
  base::Error Write(std::string_view bytes) override;
  base::Error Sync() override;
  // The records written so far, each without its final line feed.
  std::vector<std::string> Lines() const;
  std::string Text() const;
  // Makes every later Write fail with this error (none: succeed again).
  void FailWith(base::Error err);

 private:
  mutable std::mutex mu_;  // guards text_ and fail_
  std::string text_;
  base::Error fail_;
};

}  // namespace base::log
