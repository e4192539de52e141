/*
 * Wraps the SQLite C API in owning types and reports failures as error values carrying SQLite's
 * result code. A caller leases a Connection from the pool, prepares a statement, binds, then steps
 * and reads columns; ending the lease returns the connection. A connection keeps its compiled
 * statements by their text for reuse. A Transaction rolls back when destroyed unless Commit
 * succeeded. The pool's lock guards the idle list and the open count, and is not held while a
 * connection is being opened.
 */
#include "datatransfer/dao/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

namespace datatransfer::dao::sqlite {

namespace {

// With a handle, code and message describe the connection's latest failed call and rc is ignored,
// so this must run before another call on that connection. Without a handle rc supplies both.
base::Error errorOf(sqlite3* db, int rc, std::string_view what) {
  const int code = db ? sqlite3_extended_errcode(db) : rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return base::MakeError<SqliteError>(code, fmt::format("{}: {}", what, msg ? msg : "?"));
}

}  // namespace

// Compares extended codes because the primary code SQLITE_CONSTRAINT also covers NOT NULL and
// CHECK failures. An error that is not a SqliteError gives -1 and matches neither.
bool IsKeyClash(const base::Error& err) {
  const int code = ExtendedCode(err);
  return code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE;
}

int ExtendedCode(const base::Error& err) {
  const auto* e = base::As<SqliteError>(err);
  return e ? e->ExtendedCode() : -1;
}

// ---- Statement ----

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& o) noexcept : stmt_(o.stmt_), bindError_(o.bindError_) {
  o.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = o.stmt_;
    bindError_ = o.bindError_;
    o.stmt_ = nullptr;
  }
  return *this;
}

void Statement::BindInt64(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  // Binding returns nothing, so the first failure is kept here for Step to report, and later
  // successful binds do not hide it.
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
}

void Statement::BindText(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as a formatted time may be
  // gone before Step. A view with a null pointer is bound as NULL.
  const int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
}

void Statement::BindNull(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
}

base::Error Statement::failure(std::string_view what) const {
  return errorOf(sqlite3_db_handle(stmt_), 0, what);
}

base::Result<bool> Statement::Step() {
  if (bindError_ != 0) {
    return base::Fail(base::MakeError<SqliteError>(
        bindError_, fmt::format("bind parameter: {}", sqlite3_errstr(bindError_))));
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(failure("step"));
}

base::Error Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::Int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string_view Statement::Text(int column) const {
  // The text is fetched before its size because fetching may convert the cell and change its
  // length. The view points into SQLite's memory and is valid until the next step or reset.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

void Statement::Reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps bound values, so they are cleared to stop a reused statement from carrying
  // over an old parameter.
  sqlite3_clear_bindings(stmt_);
  bindError_ = 0;
}

// ---- Connection ----

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path) {
  sqlite3* db = nullptr;
  // A plain file name rather than a URI: a data path holding '?', '#' or '%' stays a path.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_PRIVATECACHE;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, and its message must be read before the close
    // releases it.
    base::Error err = errorOf(db, rc, "open database");
    sqlite3_close(db);
    return base::Fail(err);
  }
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  // A call that meets a lock retries for up to 5000 ms before it fails as busy.
  sqlite3_busy_timeout(db, 5000);
  // Every name in our statements is double-quoted; without this a misspelt column would
  // silently become a string literal.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);

  // journal_mode answers with the mode in force; a file system without WAL support keeps the
  // old one, which would be a silent change of the store's concurrency.
  {
    auto st = conn->Prepare("PRAGMA journal_mode=WAL");
    if (!st) return base::Fail(st.error());
    auto row = (*st)->Step();
    if (!row) return base::Fail(row.error());
    if (!*row || (*st)->Text(0) != "wal") {
      return base::Fail(base::Errorf("open database: journal mode WAL refused (mode {:?})",
                                     *row ? std::string((*st)->Text(0)) : std::string()));
    }
  }
  if (auto err = conn->Exec("PRAGMA synchronous=NORMAL; PRAGMA locking_mode=NORMAL; "
                            "PRAGMA foreign_keys=OFF;")) {
    return base::Fail(err);
  }
  return conn;
}

Connection::~Connection() { close(); }

void Connection::close() {
  cache_.clear();  // statements go before their connection
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

Connection::Connection(Connection&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) {
  o.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
  }
  return *this;
}

base::Error Connection::Exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a view does not promise. It also runs several
  // statements from one text, whereas Prepare compiles just the first.
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  sqlite3_free(msg);  // the same text is on the connection
  if (rc != SQLITE_OK) return errorOf(db_, rc, "exec");
  return {};
}

// A text seen before gives the same compiled statement, so two uses of one text on a connection
// must not overlap. Entries stay until the connection closes, so varying values belong in
// parameters and not in the text.
base::Result<ScopedStatement> Connection::Prepare(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return base::Fail(errorOf(db_, rc, "prepare"));
    it = cache_.emplace(std::string(sql), Statement(stmt)).first;
  }
  return ScopedStatement(&it->second);
}

int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

int64_t Connection::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction ----

base::Result<Transaction> Transaction::Begin(Connection& conn, Kind kind) {
  // BEGIN IMMEDIATE takes the write lock now, so contention shows up here and not at a later
  // write. Plain BEGIN takes no lock until the database is first accessed.
  auto st = conn.Prepare(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!st) return base::Fail(st.error());
  if (auto err = (*st)->Run()) return base::Fail(base::Wrap(err, "begin transaction"));
  return Transaction(&conn);
}

Transaction::~Transaction() {
  // SQLite rolls back by itself after some errors, and a ROLLBACK outside a transaction would
  // fail.
  if (!conn_ || !conn_->InTransaction()) return;
  if (auto st = conn_->Prepare("ROLLBACK")) (void)(*st)->Run();
}

base::Error Transaction::Commit() {
  auto st = conn_->Prepare("COMMIT");
  if (!st) return st.error();
  if (auto err = (*st)->Run()) return base::Wrap(err, "commit");
  // Cleared after success, so a failed COMMIT still leaves the destructor to roll back.
  conn_ = nullptr;
  return {};
}

// ---- ConnectionPool ----

ConnectionPool::ConnectionPool(std::string path, size_t maxOpen)
    : path_(std::move(path)), maxOpen_(maxOpen == 0 ? 1 : maxOpen) {}

base::Result<ConnectionPool::Lease> ConnectionPool::Acquire() {
  {
    std::unique_lock lock(mu_);
    // The open count covers leased, idle and still opening connections. With a limit of 2 and both
    // leased, a third caller waits until one is given back.
    cv_.wait(lock, [&] { return !idle_.empty() || open_ < maxOpen_; });
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    ++open_;  // reserved; the open itself runs without the lock
  }
  auto conn = Connection::Open(path_);
  if (!conn) {
    std::lock_guard lock(mu_);
    // Frees the reserved place and wakes a waiter, which could otherwise go on waiting for a
    // connection that was not opened.
    --open_;
    cv_.notify_one();
    return base::Fail(conn.error());
  }
  return Lease(this, std::move(*conn));
}

void ConnectionPool::giveBack(std::unique_ptr<Connection> conn) {
  // A holder that left a transaction open (it should not) must not hand it to the next one.
  if (conn->InTransaction()) (void)conn->Exec("ROLLBACK");
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(conn));
  cv_.notify_one();
}

// The pool must outlive its leases, because this hands the connection back to it. A lease whose
// connection was moved away returns nothing.
ConnectionPool::Lease::~Lease() {
  if (conn_) pool_->giveBack(std::move(conn_));
}

}  // namespace datatransfer::dao::sqlite
