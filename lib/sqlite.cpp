/*
 * Wraps SQLite handles in owning objects and turns its result codes into error texts. A database
 * prepares statements; their values are bound first, then step or run executes them, and columns
 * are read while a row is ready. A failed bind is remembered and comes out at the next step, so
 * binds can be chained unchecked. A transaction holds a pointer to its database object, which must
 * stay in place until the transaction ends.
 */
#include "lib/sqlite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tarnwick::sqlite {

namespace {

// The file is made before SQLite opens it, so that it never exists with looser rights; SQLite
// gives its -wal and -shm files the rights of the database file.
result createPrivately(const std::string& path) {
  // O_NOFOLLOW refuses a path whose last part is a symbolic link. The mode applies only to a file
  // created here; an existing one keeps its rights.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  ::close(fd);
  return {};
}

}  // namespace

std::expected<database, std::string> database::open(const std::string& path) {
  if (auto made = createPrivately(path); !made) return std::unexpected(made.error());
  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Taken over before the result is checked: SQLite mostly hands out a handle even when opening
  // fails, and that one must be closed too.
  database db(raw);
  if (opened != SQLITE_OK) {
    return std::unexpected(
        fmt::format("{}: {}", path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened)));
  }
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

std::string database::lastError() const {
  return sqlite3_errmsg(db_.get());
}

result database::execute(std::string_view sql) {
  char* message = nullptr;
  const std::string text(sql);
  if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
  // Copied before the message is freed. Statements ahead of the failing one have already run.
  std::string why = message ? message : lastError();
  sqlite3_free(message);
  return std::unexpected(std::move(why));
}

std::expected<statement, std::string> database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // Compiles only the first statement of the text; what follows it is ignored.
  if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(lastError());
  }
  return statement(db_.get(), raw);
}

// Reads the first column of the first row; no row at all is an error, and further rows are not
// looked at.
std::expected<std::int64_t, std::string> database::integer(std::string_view sql) {
  auto query = prepare(sql);
  if (!query) return std::unexpected(query.error());
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(fmt::format("no row from {}", sql));
  return query->integer(0);
}

statement& statement::bind(int at, std::int64_t value) {
  // Only the first failure is kept, as a later one must not hide it.
  if (sqlite3_bind_int64(stmt_.get(), at, value) != SQLITE_OK && !bindError_) {
    bindError_ = sqlite3_errmsg(db_);
  }
  return *this;
}

statement& statement::bind(int at, std::string_view value) {
  if (sqlite3_bind_text64(stmt_.get(), at, value.data(), value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK &&
      !bindError_) {
    bindError_ = sqlite3_errmsg(db_);
  }
  return *this;
}

statement& statement::bindNull(int at) {
  if (sqlite3_bind_null(stmt_.get(), at) != SQLITE_OK && !bindError_) {
    bindError_ = sqlite3_errmsg(db_);
  }
  return *this;
}

std::expected<bool, std::string> statement::step() {
  // Taken out as it is reported, so the error shows once and the statement does not run with a
  // value missing.
  if (bindError_) return std::unexpected(*std::exchange(bindError_, std::nullopt));
  switch (sqlite3_step(stmt_.get())) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return std::unexpected(std::string(sqlite3_errmsg(db_)));
  }
}

result statement::run() {
  for (;;) {
    auto row = step();
    if (!row) {
      // The error text is already copied into row, so the reset cannot change it.
      reset();
      return std::unexpected(row.error());
    }
    if (!*row) break;
  }
  reset();
  return {};
}

// Clearing sets the parameters to NULL; without it, a value left unbound next time would keep its
// old content.
void statement::reset() {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

// Columns count from 0, unlike bound positions. NULL reads as 0, which isNull can tell apart.
std::int64_t statement::integer(int column) const {
  return sqlite3_column_int64(stmt_.get(), column);
}

std::string statement::text(int column) const {
  const auto* bytes = sqlite3_column_text(stmt_.get(), column);
  // Asked after the text, because fetching that may convert the value and change its size. The
  // size also keeps zero bytes inside the text.
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  return bytes ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size))
               : std::string();
}

bool statement::isNull(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

// IMMEDIATE takes the write lock at the start, so a competing writer shows up here and not halfway
// through.
std::expected<transaction, std::string> transaction::begin(database& db) {
  if (auto begun = db.execute("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  return transaction(db);
}

// The emptied source no longer rolls back; otherwise its destructor would end the transaction that
// has moved on.
transaction::transaction(transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

transaction::~transaction() {
  // A destructor has no way to report a failure, so the result is dropped.
  if (db_) db_->execute("ROLLBACK");
}

result transaction::commit() {
  auto done = db_->execute("COMMIT");
  // After a failed commit the pointer stays, so commit can be tried again or the destructor rolls
  // back. After a successful one it is null, and commit must not be called again.
  if (done) db_ = nullptr;
  return done;
}

}  // namespace tarnwick::sqlite
