#pragma once
// A small RAII layer over MariaDB's C API (libmariadb): a connection that comes back after it
// was lost, prepared statements with bound values, their rows, transactions that roll back
// unless committed, and named locks let go on destruction. Every call that can fail returns an
// error value with the server's or the client library's own words; nothing here throws.
//
// A connection is used by one thread at a time.

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::mariadb {

using result = std::expected<void, std::string>;

struct connectOptions {
  std::string host;
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;
  std::string sslCa;         // MYSQL_OPT_SSL_CA: the CA file the server's certificate is checked
  bool sslVerify = false;    // MYSQL_OPT_SSL_VERIFY_SERVER_CERT: the certificate names the host
  bool sslRequired = false;  // MYSQL_OPT_SSL_ENFORCE: no connection without TLS
  std::chrono::seconds connectTimeout{5};
  std::chrono::seconds readTimeout{5};
  std::chrono::seconds writeTimeout{5};
  std::string initCommand;  // run on every connect, a reconnect too
};

// Bytes a statement takes as they are, never read as text in the connection's character set.
struct bytes {
  std::string_view data;
};
using value = std::variant<std::nullptr_t, std::int64_t, std::string_view, bytes>;

// The server's error numbers a caller acts on.
enum : unsigned {
  duplicateKey = 1062,  // ER_DUP_ENTRY
  lockWaitTimeout = 1205,
  deadlock = 1213,
};

struct error {
  unsigned number = 0;  // mysql_errno, 0 when the failure is not the server's or the library's
  std::string text;
};

class row {
 public:
  explicit row(std::vector<std::optional<std::string>> columns) : columns_(std::move(columns)) {}
  bool isNull(std::size_t column) const { return !columns_.at(column); }
  // NULL reads as "" and 0.
  const std::string& text(std::size_t column) const;
  std::int64_t integer(std::size_t column) const;

 private:
  std::vector<std::optional<std::string>> columns_;
};

class connection;

class statement {
 public:
  // Runs with `params` bound by position; the rows changed (found, for an UPDATE).
  std::expected<std::uint64_t, error> run(std::span<const value> params = {});
  // Runs with `params` bound by position; every row, each column as text.
  std::expected<std::vector<row>, error> query(std::span<const value> params = {});

 private:
  friend class connection;
  struct closer {
    void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
  };
  statement(connection& owner, MYSQL_STMT* s) : owner_(&owner), stmt_(s) {}
  error failed();
  connection* owner_;
  std::unique_ptr<MYSQL_STMT, closer> stmt_;
};

class connection {
 public:
  // Connects now; a connection that cannot be made is an error.
  static std::expected<connection, error> open(connectOptions options);

  // Connects again when an earlier call found the connection lost. Nothing else connects
  // again, so that no transaction goes on over a new connection without what it began with:
  // a caller begins each piece of work with ready().
  result ready();
  bool lost() const { return !db_; }
  // How many times the connection was made: a statement prepared before the last time is gone.
  std::uint64_t made() const { return made_; }
  // Runs SQL text without parameters and without rows: fixed statements only.
  std::expected<std::uint64_t, error> execute(std::string_view sql);
  std::expected<statement, error> prepare(std::string_view sql);

  // A statement lives no longer than the connection's next reconnect.

 private:
  friend class statement;
  // An error of the library or the server; the connection is taken to be lost on one of the
  // library's own (CR_*): lost, timed out in the middle of an answer.
  error failed(unsigned number, const char* text);
  std::expected<MYSQL*, error> handle();
  struct closer {
    void operator()(MYSQL* db) const { mysql_close(db); }
  };
  explicit connection(connectOptions options) : options_(std::move(options)) {}
  result connect();
  connectOptions options_;
  std::unique_ptr<MYSQL, closer> db_;  // none: lost, made again by ready()
  std::uint64_t made_ = 0;
};

// START TRANSACTION on construction; rolled back on destruction unless commit() succeeded.
class transaction {
 public:
  static std::expected<transaction, error> begin(connection& db);
  transaction(transaction&& other) noexcept;
  transaction& operator=(transaction&&) = delete;
  ~transaction();

  std::expected<void, error> commit();

 private:
  explicit transaction(connection& db) : db_(&db) {}
  connection* db_;
};

// GET_LOCK on construction, RELEASE_LOCK on destruction: a lock the server holds for this
// connection, whatever database it is in, until let go or the connection ends.
class namedLock {
 public:
  static std::expected<namedLock, error> take(connection& db, std::string_view name,
                                              std::chrono::seconds wait);
  namedLock(namedLock&& other) noexcept;
  namedLock& operator=(namedLock&&) = delete;
  ~namedLock();

 private:
  namedLock(connection& db, std::string name) : db_(&db), name_(std::move(name)) {}
  connection* db_;
  std::string name_;
};

}  // namespace tarnwick::mariadb
