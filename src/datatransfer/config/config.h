// The engine's command-line options and its store of per-user settings.
//
// One process-wide store over the TOML file "datatransfer.toml" in the data folder. Keys are
// case-insensitive (kept in lower case, domain and user IDs included); a point in a key
// separates nesting levels. A lookup of an option answers: the command line, the file, the
// default; of a per-user setting: the value set in this run, the file, 0. Only the concurrency
// and largest-upload-size setters write the file; a write replaces it whole with everything
// the store holds (the three options under their lower-case names included), through a
// temporary file that is synced and renamed into place, so a failed write never leaves a
// truncated file behind.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace datatransfer::config {

inline constexpr std::string_view kConfigFileName = "datatransfer.toml";
// The key of the settings file that holds the domain of the log service's public collectors
// (read without regard to case, like every key).
inline constexpr std::string_view kKsvPublicEndpointDomain = "ksvpublicendpointdomain";

// What a port must be, on the command line or in the settings file.
inline constexpr std::string_view kPortRange = "a port is an integer from 1 to 65535";
constexpr bool IsPort(int64_t v) { return v >= 1 && v <= 65535; }

// The three options, as the command line gave them.
struct CommandLine {
  std::string dataPath = ".";
  int64_t port = 4100;
  std::string logPath = ".";
  bool dataPathSet = false;
  bool portSet = false;
  bool logPathSet = false;
};

// The outcome of reading the command line: status 0, or 2 with what to print (the parser's
// message, if any, then the usage text) before the process ends.
struct ParseResult {
  int status = 0;
  std::string output;
  CommandLine options;
};

// Options are "--name=value" or "--name value"; other arguments are ignored, and so is all
// after "--". An unknown option, a malformed value (a port that is not an integer from 1 to
// 65535), a long option written with one dash, and "--help" or "-h" give status 2.
ParseResult ParseCommandLine(std::string_view program, std::span<const std::string> args);
// "Usage of <program>:" and one line per option with its type, help text and default.
std::string Usage(std::string_view program);

// "%s#%s#%s" of domain ID, user ID and setting name, in lower case, with "%" and "#" in the IDs
// written "%25" and "%23".
std::string getConfigKey(std::string_view domainID, std::string_view userID, std::string_view name);

class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Binds the options, makes the data folder (0700) and an empty settings file (0600) when
  // missing, and loads the file. Fails, naming the file, when it cannot be made or read, is not
  // valid TOML, or holds the port in effect (none on the command line) and that is no port.
  base::Error Init(const CommandLine& options);

  std::string GetDataPath() const;
  std::string GetLogPath() const;
  int64_t GetSvcPort() const;
  // The settings file's path.
  std::string ConfigFile() const;
  // The file's "ksvpublicendpointdomain": the telemetry provider's public endpoint domain.
  // Empty when the file holds none: no endpoint is then taken for the log service's own.
  std::string GetKsvPublicEndpointDomain() const;

  void SetDownloadSystemMaxSpeed(std::string_view domainID, std::string_view userID, uint32_t v);
  void SetDownloadSystemMaxCurrency(std::string_view domainID, std::string_view userID, uint32_t v);
  void SetUploadSystemMaxSpeed(std::string_view domainID, std::string_view userID, uint32_t v);
  void SetUploadSystemMaxUploadLimit(std::string_view domainID, std::string_view userID, int64_t v);
  void SetUploadSystemMaxCurrency(std::string_view domainID, std::string_view userID, uint32_t v);
  void SetHistoryMaxCount(std::string_view domainID, std::string_view userID, uint32_t v);

  uint32_t GetDownloadSystemMaxSpeed(std::string_view domainID, std::string_view userID) const;
  uint32_t GetDownloadSystemMaxCurrency(std::string_view domainID, std::string_view userID) const;
  uint32_t GetUploadSystemMaxSpeed(std::string_view domainID, std::string_view userID) const;
  uint32_t GetUploadSystemMaxCurrency(std::string_view domainID, std::string_view userID) const;
  uint32_t GetHistoryMaxCount(std::string_view domainID, std::string_view userID) const;

  // Rewrites the settings file now; the setters that write call it and drop its error.
  base::Error WriteConfig();

 private:
  struct State;
  void set(std::string_view domainID, std::string_view userID, std::string_view name, int64_t v,
           bool write);
  uint32_t getUint32(std::string_view domainID, std::string_view userID,
                     std::string_view name) const;
  base::Error writeLocked();
  int64_t portLocked() const;

  mutable std::shared_mutex configLock;  // guards state_
  std::unique_ptr<State> state_;
};

// The process-wide store.
Store& DefaultStore();

// Start-up: reads the command line (a bad one prints the usage text on standard error and ends
// the process with status 2) and initialises the process-wide store; a settings file that
// cannot be read comes back as the error that stops start-up.
base::Error InitConfig(int argc, const char* const* argv);

std::string GetDataPath();
std::string GetLogPath();
int64_t GetSvcPort();
void SetDownloadSystemMaxSpeed(std::string_view domainID, std::string_view userID, uint32_t v);
void SetDownloadSystemMaxCurrency(std::string_view domainID, std::string_view userID, uint32_t v);
void SetUploadSystemMaxSpeed(std::string_view domainID, std::string_view userID, uint32_t v);
void SetUploadSystemMaxUploadLimit(std::string_view domainID, std::string_view userID, int64_t v);
void SetUploadSystemMaxCurrency(std::string_view domainID, std::string_view userID, uint32_t v);
void SetHistoryMaxCount(std::string_view domainID, std::string_view userID, uint32_t v);
uint32_t GetDownloadSystemMaxSpeed(std::string_view domainID, std::string_view userID);
uint32_t GetDownloadSystemMaxCurrency(std::string_view domainID, std::string_view userID);
uint32_t GetUploadSystemMaxSpeed(std::string_view domainID, std::string_view userID);
uint32_t GetUploadSystemMaxCurrency(std::string_view domainID, std::string_view userID);
uint32_t GetHistoryMaxCount(std::string_view domainID, std::string_view userID);

}  // namespace datatransfer::config
