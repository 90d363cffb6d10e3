#pragma once
// A small RAII layer over SQLite's C API: a database handle, prepared statements with bound
// values, and transactions that roll back unless committed. Every call that can fail returns
// an error value with SQLite's own words; nothing here throws.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::sqlite {

using result = std::expected<void, std::string>;

class statement;

class database {
 public:
  // Opens (creating it, mode 0600, when missing) the database file at `path`.
  static std::expected<database, std::string> open(const std::string& path);

  // Runs one or more statements that return no rows.
  result execute(std::string_view sql);
  std::expected<statement, std::string> prepare(std::string_view sql);
  // The single integer a query such as "PRAGMA user_version" returns.
  std::expected<std::int64_t, std::string> integer(std::string_view sql);

  // The last error SQLite reported on this handle.
  std::string lastError() const;

  sqlite3* handle() const { return db_.get(); }

 private:
  struct closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  explicit database(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, closer> db_;
};

class statement {
 public:
  // Bound by position, from 1; a text is copied by SQLite.
  statement& bind(int at, std::int64_t value);
  statement& bind(int at, std::string_view value);
  statement& bindNull(int at);

  // One step: true while a row is ready, false when the statement is done.
  std::expected<bool, std::string> step();
  // Steps to the end, then resets for the next binding.
  result run();
  void reset();

  std::int64_t integer(int column) const;
  std::string text(int column) const;
  bool isNull(int column) const;

 private:
  friend class database;
  struct finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  statement(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, finalizer> stmt_;
  std::optional<std::string> bindError_;
};

// BEGIN IMMEDIATE on construction; rolled back on destruction unless commit() succeeded.
class transaction {
 public:
  static std::expected<transaction, std::string> begin(database& db);
  transaction(transaction&& other) noexcept;
  transaction& operator=(transaction&&) = delete;
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;
  ~transaction();

  result commit();

 private:
  explicit transaction(database& db) : db_(&db) {}
  database* db_;
};

}  // namespace tarnwick::sqlite
