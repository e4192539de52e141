// One SQLite database file of a user's task store, and the store's named errors.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace datatransfer::dao {

namespace sqlite {
class ConnectionPool;
}

// An insert met a row with the same primary key.
inline const base::Error ErrorTaskAlreadyExisted = base::NewError("ErrorTaskAlreadyExisted");
// A lookup found no row, or an update touched none.
inline const base::Error ErrorTaskNotFound = base::NewError("ErrorTaskNotFound");
// An ordering that is not one column of the table, optionally followed by " asc" or " desc".
inline const base::Error ErrInvalidOrderBy = base::NewError("ErrInvalidOrderBy");
// A condition on a column the table does not have.
inline const base::Error ErrUnknownColumn = base::NewError("ErrUnknownColumn");

// An open database file. It keeps a few connections, opened as they are needed, and may be
// used from any number of threads at once; the stores serialise their own statements, and
// SQLite's file locks (with the busy timeout) order writers of different connections.
class TransferDB {
 public:
  TransferDB(std::string dbPath, std::unique_ptr<sqlite::ConnectionPool> pool);
  ~TransferDB();
  TransferDB(const TransferDB&) = delete;
  TransferDB& operator=(const TransferDB&) = delete;

  // Makes sure the table of the record kind exists with every column (Record is one of the
  // five stored records).
  template <class Record>
  base::Error AutoMigrate(const Record& entity);

  const std::string DBPath;  // the directory and the database name joined

  sqlite::ConnectionPool& Pool() const { return *pool_; }

 private:
  std::unique_ptr<sqlite::ConnectionPool> pool_;
};

// Opens (creating when missing) the file `dbName` in `dbPathDir` and makes sure the table of
// the record kind `entity` exists with all its columns. Missing folders are made with mode
// 0700; the file and its -wal and -shm companions have mode 0600.
template <class Record>
base::Result<std::shared_ptr<TransferDB>> NewTransferDB(std::string_view dbPathDir,
                                                        std::string_view dbName,
                                                        const Record& entity);

}  // namespace datatransfer::dao
