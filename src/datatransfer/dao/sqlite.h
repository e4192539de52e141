// The task store's thin layer over the SQLite C interface: owners of a connection and of a
// prepared statement, a transaction guard and a small pool of connections per database file.
// SQLite's own header stays in sqlite.cpp.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace datatransfer::dao::sqlite {

// A failure that SQLite reported, with its extended result code.
class SqliteError final : public base::ErrorImpl {
 public:
  SqliteError(int extendedCode, std::string text) : code_(extendedCode), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  int ExtendedCode() const { return code_; }
  int PrimaryCode() const { return code_ & 0xff; }

 private:
  int code_;
  std::string text_;
};

// True when `err` is SQLite's refusal of a row whose primary key or unique key is taken.
bool IsKeyClash(const base::Error& err);
// The extended result code of `err`, or -1 when it is not an SQLite failure.
int ExtendedCode(const base::Error& err);

// Owns one prepared statement. Not copyable; movable; finalized in the destructor. A statement
// belongs to its connection and is used by one thread at a time (the connection's holder).
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1. A failed bind is reported by the next Step.
  void BindInt64(int index, int64_t value);
  void BindText(int index, std::string_view value);
  void BindNull(int index);

  // Runs to the next row: true when a row is ready, false when done.
  base::Result<bool> Step();
  // Runs a statement that returns no rows to its end.
  base::Error Run();

  // Columns count from 0 and are valid until the next Step or Reset.
  bool IsNull(int column) const;
  int64_t Int64(int column) const;
  std::string_view Text(int column) const;

  // Back to the start with every parameter cleared.
  void Reset();

 private:
  base::Error failure(std::string_view what) const;

  sqlite3_stmt* stmt_ = nullptr;
  int bindError_ = 0;  // first failed bind since the last Reset
};

// A statement in use: resets it when it goes, so a cached statement never keeps a read
// snapshot open between operations.
class ScopedStatement {
 public:
  explicit ScopedStatement(Statement* s) : s_(s) {}
  ~ScopedStatement() {
    if (s_) s_->Reset();
  }
  ScopedStatement(ScopedStatement&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  ScopedStatement& operator=(ScopedStatement&&) = delete;
  ScopedStatement(const ScopedStatement&) = delete;
  ScopedStatement& operator=(const ScopedStatement&) = delete;

  Statement* operator->() const { return s_; }
  Statement& operator*() const { return *s_; }

 private:
  Statement* s_;
};

// Owns one connection (sqlite3*) and the cache of its prepared statements. Not copyable;
// movable; closed in the destructor. Opened in serialized mode, but the pool hands a
// connection to one holder at a time: its statements, its transaction state and its last
// error belong to that holder, so nothing of it is shared between threads while held.
class Connection {
 public:
  // Opens `path` read-write, creating it, with a private cache (never shared cache: a shared
  // cache answers a competing writer SQLITE_LOCKED at once instead of waiting), and applies
  // the store's settings: WAL journal, busy timeout 5,000 ms, synchronous NORMAL, locking
  // mode NORMAL, foreign keys off.
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& path);

  ~Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs schema statements and pragmas.
  base::Error Exec(std::string_view sql);
  // The cached statement for `sql`, prepared on first use.
  base::Result<ScopedStatement> Prepare(std::string_view sql);

  // Rows changed by the last insert, update or delete.
  int64_t Changes() const;
  int64_t LastInsertRowID() const;
  bool InTransaction() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close();

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, Statement> cache_;
};

// Makes the statements between Begin and Commit one unit; rolls back when it goes without a
// Commit. Not copyable; movable. Used by the connection's holder only.
class Transaction {
 public:
  enum class Kind {
    Read,   // a consistent snapshot for several reads
    Write,  // takes the write lock at once (waiting up to the busy timeout), so the unit
            // never has to give up half-way because another writer went first
  };
  static base::Result<Transaction> Begin(Connection& conn, Kind kind);

  ~Transaction();
  Transaction(Transaction&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  base::Error Commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;  // null once committed or rolled back
};

// The connections of one database file. Any thread may acquire; each connection serves one
// holder at a time and comes back when its lease goes. Connections are opened on demand, up
// to `maxOpen`; further callers wait for one to come back. The wait takes no context: every
// holder runs a few short statements, and a store operation is not abandoned half-way because
// its caller was cancelled (a cancelled worker still records its outcome).
class ConnectionPool {
 public:
  class Lease {
   public:
    Lease(ConnectionPool* pool, std::unique_ptr<Connection> conn)
        : pool_(pool), conn_(std::move(conn)) {}
    ~Lease();
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    ConnectionPool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  ConnectionPool(std::string path, size_t maxOpen);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const std::string& Path() const { return path_; }
  // A connection; waits while all are in use. Fails only when a new connection cannot be
  // opened.
  base::Result<Lease> Acquire();

 private:
  void giveBack(std::unique_ptr<Connection> conn);

  const std::string path_;
  const size_t maxOpen_;
  std::mutex mu_;  // guards idle_ and open_
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;  // connections in existence, idle or leased
};

}  // namespace datatransfer::dao::sqlite
