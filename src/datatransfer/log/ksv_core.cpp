/*
 * Renders log records as text pairs and passes them to a batching producer. A core starts without
 * one; InitProducer builds it, starts it and only then publishes it in a shared slot, where Write
 * looks for it on each record. Cores made by With point to the same Shared, so one InitProducer
 * call serves them all, while each core keeps its own fields and user id. A failed send is printed
 * to stdout and not returned, so remote trouble does not look like a logging failure to the
 * caller. Sync closes the producer, but a fatal exit does not wait for it.
 */
#include "datatransfer/log/ksv_core.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/json/writer.h"
#include "base/sync/shared_slot.h"
#include "base/time/time.h"
#include "datatransfer/log/file_logger.h"
#include "logservice-sdk/producer/producer.h"

namespace datatransfer::log {

namespace lp = logservicesdk::producer;
using base::log::Field;
using base::log::FieldKind;

namespace {

// Zero point of the "m=" reading in record times. It is taken from the steady clock, so changes to
// the system time do not move it.
const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();

// The shortest text that reads back to `v`, in exponent form when the decimal exponent is below
// -4 or at least 6 ("1e+06"), as the log service's readers expect of float fields.
std::string formatFloat(double v, bool is32) {
  // These are handled first because the digit handling below needs a mantissa and an exponent,
  // which such values do not have.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // to_chars without a precision gives the fewest digits that read back to the same value. A
  // Float32 must be narrowed first: 0.1f taken as a double would need many more digits than "0.1".
  auto r = is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                std::chars_format::scientific)
                : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // "d.ddde+XX"
  auto e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  std::string mant = sci.substr(0, e);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  // The digits without point or sign; both ways of writing the number are put together from them.
  // For 123456.5 the text is "1.234565e+05", so digits is "1234565" and exp is 5.
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return out + eb;
  }
  // 0.0001 arrives as "1e-04": exp is -4, so three zeros go between "0." and the digit.
  if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  auto intDigits = static_cast<size_t>(exp + 1);
  // Whole numbers with fewer digits than places are filled up with zeros: 100 arrives as "1e+02",
  // with one digit for three places, and gets two zeros.
  if (digits.size() <= intDigits) return out + digits + std::string(intDigits - digits.size(), '0');
  // With 123456.5 intDigits is 6, so the point goes after the sixth digit.
  return out + digits.substr(0, intDigits) + "." + digits.substr(intDigits);
}

}  // namespace

const std::string& LocalIP() {
  // Never destroyed: producer threads may still use it while static objects go at exit.
  static const std::string& ip = *new std::string([] {
    std::string out;
    ifaddrs* list = nullptr;
    // A failure leaves the text empty, and that result is kept for the life of the process like
    // any other.
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // An interface may have no address at all, so the pointer is checked before the family is
      // read.
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      // Host byte order puts the first octet in the top eight bits, which the two shifts below
      // rely on.
      uint32_t h = ntohl(in->sin_addr.s_addr);
      bool loopback = (h >> 24) == 127;
      bool linkLocal = (h >> 16) == 0xA9FE;  // 169.254.0.0/16
      if (loopback || linkLocal) continue;
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
        out = text;
        break;
      }
    }
    freeifaddrs(list);
    return out;
  }());
  return ip;
}

const std::string& HostName() {
  // Never destroyed: producer threads may still use it while static objects go at exit.
  static const std::string& name = *new std::string([] {
    // The buffer starts zeroed and its last byte is withheld from gethostname, so the text is
    // terminated even if a long name is cut.
    char buf[256] = {};
    return gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string();
  }());
  return name;
}

std::string formatValue(const Field& f) {
  switch (f.kind) {
    case FieldKind::Skip:
      return "";
    case FieldKind::String:
    case FieldKind::ByteString:
    case FieldKind::Stack:
      return f.text;
    case FieldKind::Bool:
      return f.integer ? "true" : "false";
    case FieldKind::Int64:
      return std::to_string(f.integer);
    case FieldKind::Uint64:
      return std::to_string(f.uinteger);
    case FieldKind::Float64:
      return formatFloat(f.number, false);
    case FieldKind::Float32:
      return formatFloat(f.number, true);
    case FieldKind::Duration:
      return base::FormatDuration(std::chrono::nanoseconds(f.integer));
    case FieldKind::Time: {
      // The nanoseconds are dropped on purpose of the format: {0, 5} in UTC reads
      // "1970-01-01T00:00:00Z". The offset is the one valid at that moment, so it follows daylight
      // saving.
      base::UnixTime t{f.time.seconds, 0};
      return base::FormatRFC3339Nano(t, base::log::LocalUTCOffset(t));
    }
    case FieldKind::Error:
      return f.error ? f.error.Text() : f.text;
    case FieldKind::Any: {
      // A missing value and one that cannot be written as JSON both give empty text, so the pair
      // is still sent with its key.
      if (!f.value) return "";
      auto text = base::json::Write(*f.value);
      return text ? *text : "";
    }
  }
  return "";
}

std::string formatRecordTime(base::UnixTime t, double monotonicSeconds) {
  time_t secs = static_cast<time_t>(t.seconds);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  // A whole second gets no fraction at all. Otherwise nine digits are written and trailing zeros
  // removed: 500,000,000 becomes ".5". The loop stops because at least one digit is not zero.
  if (t.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", t.nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  char zone[32];
  // Sign, hours and minutes are taken apart so that negative offsets print properly: 19,800
  // seconds gives "+0530". labs keeps the minus out of both numbers.
  std::snprintf(zone, sizeof zone, " %c%02ld%02ld ", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  out += zone;
  out += tm.tm_zone ? tm.tm_zone : "";
  char mono[48];
  std::snprintf(mono, sizeof mono, " m=%+.9f", monotonicSeconds);
  return out + mono;
}

// ---- the core ----

struct KsvCore::Shared {
  struct Sending {
    KsvConfig config;
    std::shared_ptr<lp::Producer> producer;
  };
  // Writers do not take this lock, so a slow producer start does not hold up logging.
  std::mutex initMu;  // one InitProducer at a time
  // Published whole, so a writer sees no producer or a producer with its configuration.
  base::SharedSlot<const Sending> sending;
  base::log::EncoderConfig keys = FileEncoderConfig();
};

KsvCore::KsvCore(std::string_view levelName)
    : KsvCore(ParseLevelName(levelName), std::make_shared<Shared>(), {}) {}

// Level, shared state and fields are fixed from here on and can be read without a lock; only the
// user id changes later.
KsvCore::KsvCore(base::log::Level level, std::shared_ptr<Shared> shared, std::vector<Field> fields)
    : level_(level), shared_(std::move(shared)), fields_(std::move(fields)) {}

KsvCore::~KsvCore() = default;

bool KsvCore::Enabled(base::log::Level level) const { return level >= level_; }

// The new core gets this core's fields followed by the added ones, and the same Shared, so a
// producer set later on either serves both. The user id is not passed on. The constructor is
// private, which rules out make_shared.
base::log::CorePtr KsvCore::With(std::span<const Field> fields) const {
  std::vector<Field> all = fields_;
  all.insert(all.end(), fields.begin(), fields.end());
  return std::shared_ptr<KsvCore>(new KsvCore(level_, shared_, std::move(all)));
}

bool KsvCore::HasProducer() const { return shared_->sending.Load() != nullptr; }

std::string KsvCore::UserId() const {
  std::lock_guard lock(userMu_);
  return userID_ ? *userID_ : std::string();
}

// The new text is built before the lock is taken, and only the pointer is exchanged under it. A
// Write that already took the old pointer goes on with the old id.
void KsvCore::SetUserId(std::string userId) {
  auto id = std::make_shared<const std::string>(std::move(userId));
  std::lock_guard lock(userMu_);
  userID_ = std::move(id);
}

void KsvCore::InitProducer(KsvConfig c) {
  std::lock_guard lock(shared_->initMu);
  // The first configuration wins: later calls return without touching the running producer.
  if (shared_->sending.Load()) return;
  auto pc = lp::GetDefaultProducerConfig();
  pc->TotalSizeLnBytes = 104'857'600;
  pc->MaxIoWorkerCount = 50;
  pc->MaxBlockSec = 60;
  pc->MaxBatchSize = 524'288;
  pc->MaxBatchCount = 4096;
  pc->LingerMs = 2000;
  pc->Retries = 10;
  pc->MaxReservedAttempts = 11;
  pc->BaseRetryBackoffMs = 100;
  pc->MaxRetryBackoffMs = 50'000;
  pc->AdjustShargHash = true;
  pc->Buckets = 64;
  pc->NoRetryStatusCodeList = {400, 404};
  pc->Endpoint = c.Endpoint;
  // Asked once here to find out which kind of credentials these are. initMu is held meanwhile, so
  // the credential function must not call InitProducer on this core or on one sharing its state.
  auto first = c.Cred ? c.Cred()
                      : base::Result<logservicesdk::STSToken>(
                            base::Fail(base::NewError("no credential function")));
  // A security token means temporary credentials, so the producer gets the function and can ask
  // again. A failed first call goes the same way, which leaves room for a later success. Only keys
  // that came without a token are copied in as fixed ones.
  if (!first || !first->SecurityToken.empty()) {
    pc->UpdateStsToken = c.Cred;
    pc->StsTokenShutDown = std::make_shared<logservicesdk::Signal>();
  } else {
    pc->AccessKeyID = first->AccessKeyID;
    pc->AccessKeySecret = first->AccessKeySecret;
  }
  auto producer = lp::Producer::InitProducer(pc);
  producer->Start();
  if (c.LocalIp.empty()) c.LocalIp = LocalIP();
  if (c.Topic.empty()) c.Topic = HostName();
  // Published last: the producer is running and the blanks for topic and source are filled in, so
  // a writer needs no further check.
  shared_->sending.Store(
      std::make_shared<const Shared::Sending>(Shared::Sending{std::move(c), std::move(producer)}));
}

base::Error KsvCore::Write(const base::log::Entry& entry, std::span<const Field> fields) const {
  // The loaded pointer keeps the configuration and the producer alive until this call is done.
  auto sending = shared_->sending.Load();
  if (!sending) return {};
  // A fatal record ends the process right after it is written, before the producer could ship
  // it; handing it over could only hold the exit up (up to a minute while the producer is
  // full). It is in the local file.
  if (entry.level == base::log::Level::Fatal) return {};
  const base::log::EncoderConfig& keys = shared_->keys;
  logservicesdk::Log log;
  // Five is the most pairs that can come before the fields: user id, level, time, caller and
  // message.
  log.Contents.reserve(5 + fields.size() + fields_.size());
  auto add = [&](std::string key, std::string value) {
    log.Contents.push_back({std::move(key), std::move(value), {}});
  };
  // Only the pointer is copied under the lock; the text cannot change behind it.
  std::shared_ptr<const std::string> user;
  {
    std::lock_guard lock(userMu_);
    user = userID_;
  }
  if (user && !user->empty()) add("UserId", *user);
  if (!keys.levelKey.empty()) add(keys.levelKey, std::string(base::log::LevelLower(entry.level)));
  if (!keys.timeKey.empty()) {
    double mono =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - processStart).count();
    add(keys.timeKey, formatRecordTime(entry.time, mono));
  }
  if (!keys.callerKey.empty() && !entry.caller.empty()) add(keys.callerKey, entry.caller);
  if (!keys.messageKey.empty()) add(keys.messageKey, std::string(entry.message));
  // The call's fields come before those carried by the core. Repeated keys are not merged, and a
  // field with an empty key is sent as well.
  for (const Field& f : fields) add(f.key, formatValue(f));
  for (const Field& f : fields_) add(f.key, formatValue(f));
  // The record's own time field is the moment of handing over, in whole seconds; the moment of
  // logging is in the pair above.
  log.Time = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  const KsvConfig& c = sending->config;
  if (auto err =
          sending->producer->SendLog(c.Project, c.LogStore, c.Topic, c.LocalIp, std::move(log))) {
    // Printed directly and not logged, since a log call from here would come back to this core.
    std::string line = err.Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  return {};
}

base::Error KsvCore::Sync() const {
  if (auto sending = shared_->sending.Load()) sending->producer->SafeClose();
  return {};
}

base::Error KsvCore::SyncBeforeExit() const { return {}; }

KsvLogger NewKsvLogger(base::log::CorePtr fileCore, std::string_view levelName) {
  auto core = std::make_shared<KsvCore>(levelName);
  std::vector<base::log::CorePtr> cores;
  if (fileCore) cores.push_back(std::move(fileCore));
  cores.push_back(core);
  // The typed core is returned next to the logger because the logger offers no way to reach
  // InitProducer or SetUserId.
  return {NewFileLogger(base::log::NewTee(std::move(cores))), core};
}

}  // namespace datatransfer::log
