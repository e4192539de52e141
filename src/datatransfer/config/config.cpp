#include "datatransfer/config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/fs/fs.h"
#include "base/text/text.h"

namespace datatransfer::config {

namespace {

constexpr mode_t kDataDirMode = 0700;

std::vector<std::string> splitPath(std::string_view key) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = key.find('.', start);
    parts.emplace_back(key.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

const toml::node* find(const toml::table& root, std::string_view key) {
  const toml::table* t = &root;
  const toml::node* n = nullptr;
  for (const std::string& part : splitPath(key)) {
    if (t == nullptr) return nullptr;
    n = t->get(part);
    if (n == nullptr) return nullptr;
    t = n->as_table();
  }
  return n;
}

void put(toml::table& root, std::string_view key, int64_t value) {
  std::vector<std::string> parts = splitPath(key);
  toml::table* t = &root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    toml::node* n = t->get(parts[i]);
    if (n == nullptr || !n->is_table()) {
      t->insert_or_assign(parts[i], toml::table{});
      n = t->get(parts[i]);
    }
    t = n->as_table();
  }
  t->insert_or_assign(parts.back(), value);
}

// Keys in lower case at every level; of two keys that meet, the later one stays.
toml::table lowerKeys(const toml::table& in) {
  toml::table out;
  for (auto&& [k, v] : in) {
    const std::string key = base::text::ToLower(k.str());
    if (const toml::table* sub = v.as_table()) {
      out.insert_or_assign(key, lowerKeys(*sub));
    } else {
      out.insert_or_assign(key, v);
    }
  }
  return out;
}

// `over` laid on `into`, tables merged member by member.
void merge(toml::table& into, const toml::table& over) {
  for (auto&& [k, v] : over) {
    toml::node* mine = into.get(k.str());
    if (mine && mine->is_table() && v.is_table()) {
      merge(*mine->as_table(), *v.as_table());
    } else {
      into.insert_or_assign(k.str(), v);
    }
  }
}

// A stored value read as an unsigned 32-bit number; what does not fit (a negative number, a
// number too large, a text that is no number) reads as 0.
uint32_t toUint32(const toml::node* n) {
  if (n == nullptr) return 0;
  if (auto i = n->value_exact<int64_t>()) {
    return *i < 0 || *i > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(*i);
  }
  if (auto d = n->value_exact<double>()) {
    return !(*d >= 0) || *d >= 4294967296.0 ? 0 : static_cast<uint32_t>(*d);
  }
  if (auto b = n->value_exact<bool>()) return *b ? 1 : 0;
  if (auto s = n->value_exact<std::string>()) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s->c_str(), &end, 10);
    if (errno != 0 || end == s->c_str() || *end != '\0') return 0;
    return v < 0 || v > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(v);
  }
  return 0;
}

// A port as the file may hold it: an integer, or a text of decimal digits (a hand-written
// file may quote it); anything else, or a number outside the range, is none.
std::optional<int64_t> portOf(const toml::node& n) {
  std::optional<int64_t> v = n.value_exact<int64_t>();
  if (auto s = n.value_exact<std::string>()) {
    int64_t parsed = 0;
    const char* end = s->data() + s->size();
    if (auto [at, ec] = std::from_chars(s->data(), end, parsed);
        !s->empty() && (*s)[0] != '-' && ec == std::errc() && at == end) {
      v = parsed;
    }
  }
  if (!v || !IsPort(*v)) return std::nullopt;
  return v;
}

// A value as the file writes it, for error texts.
std::string tomlText(const toml::node& n) {
  if (n.is_table()) return "(a table)";
  if (auto s = n.value_exact<std::string>()) return fmt::format("{:?}", *s);
  std::ostringstream out;
  n.visit([&](const auto& v) { out << v; });
  return out.str();
}

std::optional<std::string> toText(const toml::node* n) {
  if (n == nullptr) return std::nullopt;
  if (auto s = n->value_exact<std::string>()) return *s;
  if (auto i = n->value_exact<int64_t>()) return fmt::format("{}", *i);
  if (auto d = n->value_exact<double>()) return fmt::format("{}", *d);
  if (auto b = n->value_exact<bool>()) return std::string(*b ? "true" : "false");
  return std::string();
}

std::string dirOf(const std::string& path) {
  const size_t cut = path.rfind('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

// Replaces `path` with `content` all at once: a temporary file in the same folder, synced,
// then renamed over the old one, and the folder synced so that the rename lasts.
base::Error replaceFile(const std::string& path, std::string_view content) {
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return base::Errorf("open {}: {}", tmp, std::strerror(errno));
  auto fail = [&](std::string_view op) {
    base::Error err = base::Errorf("{} {}: {}", op, tmp, std::strerror(errno));
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    base::Error err = base::Errorf("close {}: {}", tmp, std::strerror(errno));
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    base::Error err = base::Errorf("rename {} {}: {}", tmp, path, std::strerror(errno));
    ::unlink(tmp.c_str());
    return err;
  }
  if (const base::fs::Fd dir(::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dir.Valid()) {
    (void)::fsync(dir.Get());
  }
  return {};
}

base::Result<std::string> readFile(const std::string& path) {
  const base::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errorf("read {}: {}", path, std::strerror(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

struct Store::State {
  CommandLine cli;
  std::string path;       // the settings file
  toml::table file;       // as read, keys in lower case
  toml::table overrides;  // values set in this run, keys in lower case
};

namespace {

// An ID as one part of a settings key. Only what would make the join ambiguous is escaped: the
// separator "#" and "%", the escape's own sign. So ordinary IDs give the keys earlier versions
// wrote, and no two pairs give one key. Points stay: they nest the key in the file as before,
// and since a name, which ends every key, has no point, no key can be the table of another.
std::string keyPart(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (c == '%') {
      out += "%25";
    } else if (c == '#') {
      out += "%23";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string getConfigKey(std::string_view domainID, std::string_view userID,
                         std::string_view name) {
  return base::text::ToLower(fmt::format("{}#{}#{}", keyPart(domainID), keyPart(userID), name));
}

Store::Store() : state_(std::make_unique<State>()) {}
Store::~Store() = default;

base::Error Store::Init(const CommandLine& options) {
  std::unique_lock lock(configLock);
  State& s = *state_;
  s.cli = options;
  // The file is looked for under the data path of the command line (or its default): the
  // file itself is not read yet.
  const std::string dataPath = options.dataPath;
  // A failure matters only when the settings file is not there yet and has to be made.
  const base::Error madeDir = base::fs::MakeDirs(dataPath, kDataDirMode);
  s.path = (dataPath.empty() ? std::string(".") : dataPath) + "/" + std::string(kConfigFileName);
  struct stat st {};
  if (::stat(s.path.c_str(), &st) != 0 && errno == ENOENT) {
    // Made empty and closed at once. When that fails, why is the error: the read below could
    // only say that the file is not there.
    if (madeDir) return base::Wrapf(madeDir, "create settings file {}", s.path);
    const base::fs::Fd made(::open(s.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!made.Valid()) {
      return base::Errorf("create settings file {}: {}", s.path, std::strerror(errno));
    }
  }
  // A folder or file left wider by an older version or by hand is made as private as a new
  // one now, not at the first write. Failing that is no reason to refuse to start: the folder
  // and file still work, only less privately.
  if (!dataPath.empty()) (void)base::fs::Narrow(dataPath, kDataDirMode);
  (void)base::fs::Narrow(s.path, base::fs::kPrivateFileMode);
  auto content = readFile(s.path);
  if (!content) return content.error();
  toml::table file;
  try {
    file = lowerKeys(toml::parse(*content, s.path));
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return base::Errorf("While parsing config: {}: {} (line {}, column {})", s.path,
                        e.description(), where.line, where.column);
  }
  // The file's port is served only when the command line gives none; only then must it be one.
  if (const toml::node* port = find(file, "port"); port && !options.portSet && !portOf(*port)) {
    return base::Errorf("invalid value {} for \"port\" in settings file {}: {}", tomlText(*port),
                        s.path, kPortRange);
  }
  s.file = std::move(file);
  s.overrides = toml::table{};
  return {};
}

namespace {

// An option's current value: the command line, then the file, then the default (which the
// command line holds when the option was not given).
std::string textOption(const toml::table& file, bool given, const std::string& value,
                       std::string_view key) {
  if (given) return value;
  return toText(find(file, key)).value_or(value);
}

}  // namespace

std::string Store::GetDataPath() const {
  std::shared_lock lock(configLock);
  return textOption(state_->file, state_->cli.dataPathSet, state_->cli.dataPath, "datapath");
}

std::string Store::GetLogPath() const {
  std::shared_lock lock(configLock);
  return textOption(state_->file, state_->cli.logPathSet, state_->cli.logPath, "logpath");
}

int64_t Store::GetSvcPort() const {
  std::shared_lock lock(configLock);
  return portLocked();
}

int64_t Store::portLocked() const {
  const State& s = *state_;
  if (s.cli.portSet) return s.cli.port;
  const toml::node* port = find(s.file, "port");
  return port ? portOf(*port).value_or(s.cli.port) : s.cli.port;
}

std::string Store::ConfigFile() const {
  std::shared_lock lock(configLock);
  return state_->path;
}

std::string Store::GetKsvPublicEndpointDomain() const {
  std::shared_lock lock(configLock);
  return toText(find(state_->file, kKsvPublicEndpointDomain)).value_or("");
}

void Store::set(std::string_view domainID, std::string_view userID, std::string_view name,
                int64_t v, bool write) {
  const std::string key = getConfigKey(domainID, userID, name);
  std::unique_lock lock(configLock);
  put(state_->overrides, key, v);
  if (write) (void)writeLocked();  // a failed write leaves the value in effect in memory
}

uint32_t Store::getUint32(std::string_view domainID, std::string_view userID,
                          std::string_view name) const {
  const std::string key = getConfigKey(domainID, userID, name);
  std::shared_lock lock(configLock);
  if (const toml::node* n = find(state_->overrides, key)) return toUint32(n);
  return toUint32(find(state_->file, key));
}

base::Error Store::WriteConfig() {
  std::unique_lock lock(configLock);
  return writeLocked();
}

base::Error Store::writeLocked() {
  State& s = *state_;
  toml::table all = s.file;
  merge(all, s.overrides);
  // The options with their current values (command line, then file, then default).
  all.insert_or_assign("datapath",
                       textOption(s.file, s.cli.dataPathSet, s.cli.dataPath, "datapath"));
  all.insert_or_assign("logpath", textOption(s.file, s.cli.logPathSet, s.cli.logPath, "logpath"));
  all.insert_or_assign("port", portLocked());
  // Literal ('...') strings are left out: the formatter would write a key holding a line feed
  // (an ID from the desktop application) raw inside one, which no parser reads back, and the
  // next start-up would stop on the file. Basic strings escape every such character.
  std::ostringstream out;
  out << toml::toml_formatter(
             all, toml::toml_formatter::default_flags & ~toml::format_flags::allow_literal_strings)
      << '\n';
  const std::string text = out.str();
  // A file we could not read again would stop every later start: keep the old one instead.
  try {
    (void)toml::parse(text, s.path);
  } catch (const toml::parse_error& e) {
    return base::Errorf("write config {}: the new content does not read back: {}", s.path,
                        e.description());
  }
  return replaceFile(s.path, text);
}

void Store::SetDownloadSystemMaxSpeed(std::string_view d, std::string_view u, uint32_t v) {
  set(d, u, "DownloadSystemMaxSpeed", v, false);
}
void Store::SetDownloadSystemMaxCurrency(std::string_view d, std::string_view u, uint32_t v) {
  set(d, u, "DownloadSystemMaxCurrency", v, true);
}
void Store::SetUploadSystemMaxSpeed(std::string_view d, std::string_view u, uint32_t v) {
  set(d, u, "UploadSystemMaxSpeed", v, false);
}
void Store::SetUploadSystemMaxUploadLimit(std::string_view d, std::string_view u, int64_t v) {
  set(d, u, "UploadSystemMaxSize", v, true);
}
void Store::SetUploadSystemMaxCurrency(std::string_view d, std::string_view u, uint32_t v) {
  set(d, u, "UploadSystemMaxCurrency", v, true);
}
void Store::SetHistoryMaxCount(std::string_view d, std::string_view u, uint32_t v) {
  set(d, u, "HistoryMaxCount", v, false);
}

uint32_t Store::GetDownloadSystemMaxSpeed(std::string_view d, std::string_view u) const {
  return getUint32(d, u, "DownloadSystemMaxSpeed");
}
uint32_t Store::GetDownloadSystemMaxCurrency(std::string_view d, std::string_view u) const {
  return getUint32(d, u, "DownloadSystemMaxCurrency");
}
uint32_t Store::GetUploadSystemMaxSpeed(std::string_view d, std::string_view u) const {
  return getUint32(d, u, "UploadSystemMaxSpeed");
}
uint32_t Store::GetUploadSystemMaxCurrency(std::string_view d, std::string_view u) const {
  return getUint32(d, u, "UploadSystemMaxCurrency");
}
uint32_t Store::GetHistoryMaxCount(std::string_view d, std::string_view u) const {
  return getUint32(d, u, "HistoryMaxCount");
}

Store& DefaultStore() {
  static Store* store = new Store();  // lives until the process ends
  return *store;
}

base::Error InitConfig(int argc, const char* const* argv) {
  const std::string program = argc > 0 && argv[0] ? argv[0] : "datatransfer";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseResult r = ParseCommandLine(program, args);
  if (r.status != 0) {
    std::fputs(r.output.c_str(), stderr);
    std::fflush(stderr);
    // At once: other threads (the notification dispatcher) are running, and static
    // destructors must not run under them.
    std::_Exit(r.status);
  }
  return DefaultStore().Init(r.options);
}

std::string GetDataPath() { return DefaultStore().GetDataPath(); }
std::string GetLogPath() { return DefaultStore().GetLogPath(); }
int64_t GetSvcPort() { return DefaultStore().GetSvcPort(); }
void SetDownloadSystemMaxSpeed(std::string_view d, std::string_view u, uint32_t v) {
  DefaultStore().SetDownloadSystemMaxSpeed(d, u, v);
}
void SetDownloadSystemMaxCurrency(std::string_view d, std::string_view u, uint32_t v) {
  DefaultStore().SetDownloadSystemMaxCurrency(d, u, v);
}
void SetUploadSystemMaxSpeed(std::string_view d, std::string_view u, uint32_t v) {
  DefaultStore().SetUploadSystemMaxSpeed(d, u, v);
}
void SetUploadSystemMaxUploadLimit(std::string_view d, std::string_view u, int64_t v) {
  DefaultStore().SetUploadSystemMaxUploadLimit(d, u, v);
}
void SetUploadSystemMaxCurrency(std::string_view d, std::string_view u, uint32_t v) {
  DefaultStore().SetUploadSystemMaxCurrency(d, u, v);
}
void SetHistoryMaxCount(std::string_view d, std::string_view u, uint32_t v) {
  DefaultStore().SetHistoryMaxCount(d, u, v);
}
uint32_t GetDownloadSystemMaxSpeed(std::string_view d, std::string_view u) {
  return DefaultStore().GetDownloadSystemMaxSpeed(d, u);
}
uint32_t GetDownloadSystemMaxCurrency(std::string_view d, std::string_view u) {
  return DefaultStore().GetDownloadSystemMaxCurrency(d, u);
}
uint32_t GetUploadSystemMaxSpeed(std::string_view d, std::string_view u) {
  return DefaultStore().GetUploadSystemMaxSpeed(d, u);
}
uint32_t GetUploadSystemMaxCurrency(std::string_view d, std::string_view u) {
  return DefaultStore().GetUploadSystemMaxCurrency(d, u);
}
uint32_t GetHistoryMaxCount(std::string_view d, std::string_view u) {
  return DefaultStore().GetHistoryMaxCount(d, u);
}

}  // namespace datatransfer::config
