#include "datatransfer/dao/transfer_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "datatransfer/dao/record_table.h"
#include "datatransfer/dao/sqlite.h"

namespace datatransfer::dao {

namespace {

// Connections per file: enough for the store's readers to run beside a writer.
constexpr size_t kMaxConnections = 4;

base::Error osError(std::string_view what, const std::string& path) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// SQLite gives a new database file mode 0644 and its -wal and -shm files the mode of the
// database file; so the file is made (or tightened) to 0600 before SQLite opens it, and
// companions left by an earlier run are tightened too.
base::Error restrictFiles(const std::string& path) {
  base::fs::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) return osError("open database file", path);
  const int rc = ::fchmod(fd.Get(), 0600);
  fd.Reset();
  if (rc != 0) return osError("restrict database file", path);
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string companion = path + suffix;
    if (::chmod(companion.c_str(), 0600) != 0 && errno != ENOENT) {
      return osError("restrict database file", companion);
    }
  }
  return {};
}

// SQLite's messages do not say which file they are about, and a user has several.
base::Error storeFileError(const base::Error& err, std::string_view path) {
  return base::Wrapf(err, "task store {}", path);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

TransferDB::TransferDB(std::string dbPath, std::unique_ptr<sqlite::ConnectionPool> pool)
    : DBPath(std::move(dbPath)), pool_(std::move(pool)) {}

TransferDB::~TransferDB() = default;

template <class Record>
base::Error TransferDB::AutoMigrate(const Record&) {
  auto conn = pool_->Acquire();
  if (!conn) return storeFileError(conn.error(), DBPath);
  return storeFileError(Migrate(**conn, TableOf<Record>().Schema()), DBPath);
}

template <class Record>
base::Result<std::shared_ptr<TransferDB>> NewTransferDB(std::string_view dbPathDir,
                                                        std::string_view dbName,
                                                        const Record& entity) {
  const std::string path = joinPath(dbPathDir, dbName);
  // A folder that cannot be made shows as the failure to open the file in it.
  base::Error err = base::fs::MakeDirs(std::string(dbPathDir));
  if (!err) err = restrictFiles(path);
  auto db = std::make_shared<TransferDB>(
      path, std::make_unique<sqlite::ConnectionPool>(path, kMaxConnections));
  if (!err) {
    // The first connection is opened here so that a file that cannot be opened is reported
    // now; it then serves from the pool.
    auto conn = db->Pool().Acquire();
    if (!conn) err = storeFileError(conn.error(), path);
  }
  if (err) {
    base::log::Warnf("NewTransferDBFailed",
                     {base::log::String("DbName", dbName), base::log::Error(err)});
    return base::Fail(err);
  }
  if (auto merr = db->AutoMigrate(entity)) return base::Fail(merr);
  return db;
}

#define DT_INSTANTIATE(R)                                                               \
  template base::Error TransferDB::AutoMigrate<R>(const R&);                            \
  template base::Result<std::shared_ptr<TransferDB>> NewTransferDB<R>(std::string_view, \
                                                                      std::string_view, const R&);
DT_INSTANTIATE(model::TransferTask)
DT_INSTANTIATE(model::TransferPart)
DT_INSTANTIATE(model::UploadScanTask)
DT_INSTANTIATE(model::DownloadScanTask)
DT_INSTANTIATE(model::HistoryEntry)
#undef DT_INSTANTIATE

}  // namespace datatransfer::dao
