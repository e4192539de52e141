// The remote log core: the second output of every logger the log worker builds. It turns each
// record into one log-service record (the time and key/value pairs) and hands it to a batching
// producer that ships it to the project and log store of the logging credentials. Until the
// worker gives it a producer it drops records silently (the file copy remains).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/core.h"
#include "base/log/field.h"
#include "base/log/logger.h"
#include "logservice-sdk/token_client.h"

namespace logservicesdk::producer {
class Producer;
}

namespace datatransfer::log {

// The credential function of a core: access-key id, secret, security token and expiry.
using GetCredential = logservicesdk::UpdateTokenFunction;

struct KsvConfig {
  std::string Endpoint;
  std::string Project;
  std::string LogStore;
  std::string Topic;    // empty: the host name
  std::string LocalIp;  // the source; empty: the machine's address
  GetCredential Cred;
};

// The first IPv4 address of the machine that is neither loopback nor link-local; empty when
// there is none. Taken once.
const std::string& LocalIP();
// The machine's host name, empty when it cannot be read. Taken once.
const std::string& HostName();

// The text of one field's value as the remote records carry it.
std::string formatValue(const base::log::Field& field);
// A record's time as the remote records carry it: local date and time with up to nine
// fraction digits, the zone offset and abbreviation, and the process's monotonic reading
// ("2006-01-02 15:04:05.5 +0800 CST m=+12.000000001").
std::string formatRecordTime(base::UnixTime t, double monotonicSeconds);

class KsvCore final : public base::log::Core, public std::enable_shared_from_this<KsvCore> {
 public:
  // Level filter from the level name (as the file loggers read it), no producer, no user id.
  explicit KsvCore(std::string_view levelName);
  ~KsvCore() override;

  bool Enabled(base::log::Level level) const override;
  base::log::CorePtr With(std::span<const base::log::Field> fields) const override;
  base::Error Write(const base::log::Entry& entry,
                    std::span<const base::log::Field> fields) const override;
  // Closes the producer safely, if there is one: waits for what is pending to be sent.
  base::Error Sync() const override;
  // Nothing: the producer is neither closed nor waited for before a fatal exit. The file core
  // beside this one holds every record.
  base::Error SyncBeforeExit() const override;

  // Builds and starts the core's producer (once) and keeps the configuration.
  void InitProducer(KsvConfig config);
  void SetUserId(std::string userId);
  bool HasProducer() const;
  std::string UserId() const;

  // What a core shares with the cores made from it by With.
  struct Shared;

 private:
  KsvCore(base::log::Level level, std::shared_ptr<Shared> shared,
          std::vector<base::log::Field> fields);

  const base::log::Level level_;
  const std::shared_ptr<Shared> shared_;
  const std::vector<base::log::Field> fields_;
  // The user id stamped on this core's records; replaced whole.
  mutable std::mutex userMu_;  // guards userID_
  std::shared_ptr<const std::string> userID_;
};

// A file logger whose records also go to a remote core, and that core.
struct KsvLogger {
  base::log::LoggerPtr logger;
  std::shared_ptr<KsvCore> core;
};

// `fileCore` (may be null) first, then the remote core; caller skip 1.
KsvLogger NewKsvLogger(base::log::CorePtr fileCore, std::string_view levelName);

}  // namespace datatransfer::log
