/*
 * Turns log records into JSON lines and delivers them to byte sinks. A JSON core holds its minimum
 * level, a shared configuration, a sink and the already encoded text of the fields it carries;
 * each write joins that text with the record's own members and passes one finished line to the
 * sink. A tee repeats each call on its child cores and reports the first error. Cores have no
 * mutable members, so locking is left to the sinks, which guard their state with a mutex.
 */
#include "base/log/core.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "base/json/writer.h"

namespace base::log {

namespace {

// The comma comes first whatever precedes the key, so encoded fields can be joined by plain
// appending; EncodeJSONLine removes the one comma too many.
void appendKey(std::string& out, std::string_view key) {
  out += ',';
  json::AppendQuoted(out, key, /*escape_html=*/false);
  out += ':';
}

// Shortest text that reads back to the same value, always in plain decimal form.
void appendFloat(std::string& out, double v, bool is32) {
  // JSON has no literal for NaN or the infinities, so they are written as quoted strings and the
  // line stays parseable.
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest ones need over 320 characters after it.
  char buf[400];
  // The float overload must be chosen for 32-bit values: 0.1f gives 0.1 there, but
  // 0.10000000149011612 as a double. Fixed form writes 1e21 as 1 followed by 21 zeros, not with an
  // exponent.
  std::to_chars_result r =
      is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed)
           : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

class JSONCore final : public Core {
 public:
  JSONCore(Level minLevel, std::shared_ptr<const EncoderConfig> config, WriteSyncerPtr out,
           std::string carried)
      : minLevel_(minLevel),
        config_(std::move(config)),
        out_(std::move(out)),
        carried_(std::move(carried)) {}

  bool Enabled(Level level) const override { return level >= minLevel_; }

  CorePtr With(std::span<const Field> fields) const override {
    // Works on a copy, so this core and others derived from it are unaffected. Carrying a=1 and
    // adding b=2 gives `,"a":1,"b":2`; fields are encoded here once, not again for each record.
    std::string carried = carried_;
    for (const Field& f : fields) AppendJSONField(carried, f, config_->timeFormat);
    return std::make_shared<JSONCore>(minLevel_, config_, out_, std::move(carried));
  }

  base::Error Write(const Entry& entry, std::span<const Field> fields) const override {
    return out_->Write(EncodeJSONLine(*config_, entry, carried_, fields));
  }

  base::Error Sync() const override { return out_->Sync(); }

 private:
  const Level minLevel_;
  // Shared, not copied, by the cores that With derives, as is the sink.
  const std::shared_ptr<const EncoderConfig> config_;
  const WriteSyncerPtr out_;
  const std::string carried_;  // encoded fields added by With, each led by a comma
};

class Tee final : public Core {
 public:
  explicit Tee(std::vector<CorePtr> cores) : cores_(std::move(cores)) {}

  bool Enabled(Level level) const override {
    for (const auto& c : cores_)
      if (c->Enabled(level)) return true;
    return false;
  }

  CorePtr With(std::span<const Field> fields) const override {
    std::vector<CorePtr> cores;
    cores.reserve(cores_.size());
    for (const auto& c : cores_) cores.push_back(c->With(fields));
    return std::make_shared<Tee>(std::move(cores));
  }

  base::Error Write(const Entry& entry, std::span<const Field> fields) const override {
    base::Error first;
    for (const auto& c : cores_) {
      // Enabled on the tee is true if one core wants the level, so each core is asked again. With
      // cores at Info and Error, an Info record gets this far but must skip the second.
      if (!c->Enabled(entry.level)) continue;
      base::Error err = c->Write(entry, fields);
      // A failing core does not stop the others from getting the record; only the first error is
      // returned.
      if (err && !first) first = err;
    }
    return first;
  }

  base::Error Sync() const override { return each(&Core::Sync); }
  // Forwarded separately because the inherited default would call Sync on the children and so
  // bypass their own SyncBeforeExit.
  base::Error SyncBeforeExit() const override { return each(&Core::SyncBeforeExit); }

 private:
  base::Error each(base::Error (Core::*sync)() const) const {
    base::Error first;
    for (const auto& c : cores_) {
      // The call through the member pointer is still virtual, so each core runs its own override.
      base::Error err = ((*c).*sync)();
      if (err && !first) first = err;
    }
    return first;
  }

  const std::vector<CorePtr> cores_;
};

class FdSyncer final : public WriteSyncer {
 public:
  explicit FdSyncer(int fd) : fd_(fd) {}
  base::Error Write(std::string_view bytes) override {
    // One record, one write: the kernel keeps concurrent writes to a pipe or file apart; the
    // lock keeps a short write's remainder next to its start.
    std::lock_guard lock(mu_);
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        // A signal interrupted the call before it wrote a byte, so the same bytes are tried again.
        if (errno == EINTR) continue;
        return base::Errorf("write /dev/stdout: {}", std::strerror(errno));
      }
      // If 60 of 100 bytes were taken, the next round sends the remaining 40.
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  // Standard output is usually a pipe or a terminal, which cannot be synced.
  base::Error Sync() override { return {}; }

 private:
  // Borrowed: this class does not close it.
  const int fd_;
  std::mutex mu_;  // serialises the pieces of one record
};

}  // namespace

int LocalUTCOffset(UnixTime t) {
  // The offset is looked up for the given moment, not for now, so a time in summer gets the summer
  // offset even when formatted in winter.
  const time_t secs = static_cast<time_t>(t.seconds);
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatLocalRFC3339Nano(UnixTime t) { return FormatRFC3339Nano(t, LocalUTCOffset(t)); }

std::string FormatStdoutTimestampAt(UnixTime t, int utcOffsetSeconds) {
  std::string s = FormatDateTime(t, utcOffsetSeconds);  // "2006-01-02 15:04:05"
  // The date part fills positions 0 to 9, so the blank between date and time is at 10.
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  // Division cuts off rather than rounds: 123456789 ns gives .123456, and the fraction can never
  // carry into the seconds.
  return fmt::format("{}.{:06d}+0800", s, t.nanos / 1000);
}

std::string FormatStdoutTimestamp(UnixTime t) {
  return FormatStdoutTimestampAt(t, LocalUTCOffset(t));
}

void AppendJSONField(std::string& out, const Field& f, TimeFormatter timeFormat) {
  switch (f.kind) {
    case FieldKind::Skip:
      // Not even a comma is written, so an empty field leaves the surrounding text valid.
      return;
    case FieldKind::String:
    case FieldKind::ByteString:
    case FieldKind::Stack:
      appendKey(out, f.key);
      json::AppendQuoted(out, f.text, false);
      return;
    case FieldKind::Int64:
    case FieldKind::Duration:
      appendKey(out, f.key);
      // A duration is a bare count of nanoseconds: 1.5 s is written as 1500000000.
      out += fmt::format("{}", f.integer);
      return;
    case FieldKind::Uint64:
      appendKey(out, f.key);
      out += fmt::format("{}", f.uinteger);
      return;
    case FieldKind::Bool:
      appendKey(out, f.key);
      out += f.integer ? "true" : "false";
      return;
    case FieldKind::Float64:
    case FieldKind::Float32:
      appendKey(out, f.key);
      appendFloat(out, f.number, f.kind == FieldKind::Float32);
      return;
    case FieldKind::Time:
      appendKey(out, f.key);
      json::AppendQuoted(out, timeFormat ? timeFormat(f.time) : FormatRFC3339Nano(f.time), false);
      return;
    case FieldKind::Error:
      appendKey(out, f.key);
      json::AppendQuoted(out, f.error.Text(), false);
      return;
    case FieldKind::Any: {
      appendKey(out, f.key);
      // Indent and prefix stay empty, which keeps the value compact and the record on a single
      // line.
      json::WriteOptions options;
      options.escape_html = false;
      json::Writer w(options);
      if (f.value) w.Write(*f.value);
      out += f.value ? w.str() : std::string("null");
      return;
    }
  }
}

std::string EncodeJSONLine(const EncoderConfig& c, const Entry& e, std::string_view carried,
                           std::span<const Field> fields) {
  std::string out;
  out.reserve(128 + carried.size() + 32 * fields.size());
  out += '{';
  // Every key below is written with a leading comma; the first one's is dropped at the end.
  auto textMember = [&](const std::string& key, std::string_view value) {
    // An empty key in the configuration switches that member off.
    if (key.empty()) return;
    appendKey(out, key);
    json::AppendQuoted(out, value, false);
  };
  textMember(c.levelKey, LevelCapital(e.level));
  if (!c.timeKey.empty()) {
    textMember(c.timeKey, c.timeFormat ? c.timeFormat(e.time) : FormatRFC3339Nano(e.time));
  }
  if (!e.name.empty()) textMember(c.nameKey, e.name);
  if (!e.caller.empty()) textMember(c.callerKey, e.caller);
  textMember(c.messageKey, e.message);
  // Carried text goes in as it is, so it must already be valid and start with a comma unless
  // empty. Duplicate keys are not merged.
  out += carried;
  for (const Field& f : fields) AppendJSONField(out, f, c.timeFormat);
  if (!e.stack.empty()) textMember(c.stacktraceKey, e.stack);
  // Turns `{,"Level":"INFO"` into `{"Level":"INFO"`. If nothing was written, out is just the brace
  // and the line becomes {}.
  if (out.size() > 1) out.erase(1, 1);
  out += "}\n";
  return out;
}

CorePtr NewJSONCore(Level minLevel, EncoderConfig config, WriteSyncerPtr out) {
  return std::make_shared<JSONCore>(
      minLevel, std::make_shared<const EncoderConfig>(std::move(config)), std::move(out), "");
}

CorePtr NewTee(std::vector<CorePtr> cores) { return std::make_shared<Tee>(std::move(cores)); }

// Every caller gets the same syncer and so the same lock, which keeps records of separate cores
// apart.
WriteSyncerPtr StdoutSyncer() {
  // Never destroyed: threads may still log while the process exits.
  static const WriteSyncerPtr* out = new WriteSyncerPtr(std::make_shared<FdSyncer>(STDOUT_FILENO));
  return *out;
}

base::Error MemorySyncer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // A failing write stores nothing, so the text holds only records that were reported as written.
  if (fail_) return fail_;
  text_ += bytes;
  return {};
}

base::Error MemorySyncer::Sync() { return {}; }

std::vector<std::string> MemorySyncer::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text_.size()) {
    size_t nl = text_.find('\n', start);
    // Text after the last line feed still counts as a line: "a\nb" and "a\nb\n" both give a and b.
    if (nl == std::string::npos) nl = text_.size();
    lines.emplace_back(text_, start, nl - start);
    start = nl + 1;
  }
  return lines;
}

std::string MemorySyncer::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

void MemorySyncer::FailWith(base::Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

}  // namespace base::log
