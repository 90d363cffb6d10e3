#include "lib/mariadb.hpp"

#include <errmsg.h>

#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace tarnwick::mariadb {

namespace {

// The library's own errors (CR_*) mean the connection can no longer be trusted: lost, timed out
// in the middle of an answer, or never made. The server's errors leave it usable.
bool clientSide(unsigned number) {
  return number >= CR_MIN_ERROR && number <= CR_MAX_ERROR;
}

const std::string& noText() {
  static const std::string empty;
  return empty;
}

// The parameters as libmariadb binds them; the values they point to outlive the call.
struct boundParams {
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> integers;
  std::vector<unsigned long> lengths;

  explicit boundParams(std::span<const value> params)
      : binds(params.size()), integers(params.size()), lengths(params.size()) {
    for (std::size_t i = 0; i < params.size(); ++i) bindOne(i, params[i]);
  }

  void bindOne(std::size_t i, const value& v) {
    MYSQL_BIND& b = binds[i];
    if (std::holds_alternative<std::nullptr_t>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* number = std::get_if<std::int64_t>(&v)) {
      integers[i] = *number;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &integers[i];
    } else {
      const auto [type, text] = std::holds_alternative<bytes>(v)
                                    ? std::pair{MYSQL_TYPE_BLOB, std::get<bytes>(v).data}
                                    : std::pair{MYSQL_TYPE_STRING, std::get<std::string_view>(v)};
      lengths[i] = text.size();
      b.buffer_type = type;
      b.buffer = const_cast<char*>(text.data());
      b.buffer_length = text.size();
      b.length = &lengths[i];
    }
  }
};

// What a statement's result owns while it is read: its metadata and the stored rows.
struct resultMetadata {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
struct storedRows {
  MYSQL_STMT* stmt;
  ~storedRows() { mysql_stmt_free_result(stmt); }
};

}  // namespace

const std::string& row::text(std::size_t column) const {
  const auto& c = columns_.at(column);
  return c ? *c : noText();
}

std::int64_t row::integer(std::size_t column) const {
  const std::string& t = text(column);
  std::int64_t out = 0;
  std::from_chars(t.data(), t.data() + t.size(), out);
  return out;
}

std::expected<connection, error> connection::open(connectOptions options) {
  connection c(std::move(options));
  if (auto made = c.connect(); !made) return std::unexpected(error{0, made.error()});
  return c;
}

result connection::connect() {
  std::unique_ptr<MYSQL, closer> db(mysql_init(nullptr));
  if (!db) return std::unexpected(std::string("out of memory for a MariaDB connection"));
  const auto seconds = [](std::chrono::seconds s) { return static_cast<unsigned>(s.count()); };
  const unsigned connectTimeout = seconds(options_.connectTimeout);
  const unsigned readTimeout = seconds(options_.readTimeout);
  const unsigned writeTimeout = seconds(options_.writeTimeout);
  const my_bool no = 0;
  const my_bool verify = options_.sslVerify ? 1 : 0;
  mysql_optionsv(db.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_optionsv(db.get(), MYSQL_OPT_READ_TIMEOUT, &readTimeout);
  mysql_optionsv(db.get(), MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
  // A reconnect in the middle of a transaction would carry on without it: connect again only
  // where ready() does, between calls.
  mysql_optionsv(db.get(), MYSQL_OPT_RECONNECT, &no);
  mysql_optionsv(db.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // No option file is read: what the connection does is what the options here say.
  if (!options_.sslCa.empty()) mysql_optionsv(db.get(), MYSQL_OPT_SSL_CA, options_.sslCa.c_str());
  mysql_optionsv(db.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  if (options_.sslRequired) {
    const my_bool yes = 1;
    mysql_optionsv(db.get(), MYSQL_OPT_SSL_ENFORCE, &yes);
  }
  if (!options_.initCommand.empty()) {
    mysql_optionsv(db.get(), MYSQL_INIT_COMMAND, options_.initCommand.c_str());
  }
  // CLIENT_FOUND_ROWS: an UPDATE counts the rows it matched, also those it left as they were.
  if (!mysql_real_connect(db.get(), options_.host.c_str(), options_.user.c_str(),
                          options_.password.c_str(), options_.database.c_str(), options_.port,
                          nullptr, CLIENT_FOUND_ROWS)) {
    return std::unexpected(fmt::format("{} ({})", mysql_error(db.get()), mysql_errno(db.get())));
  }
  db_ = std::move(db);
  ++made_;
  return {};
}

result connection::ready() {
  if (db_) return {};
  return connect();
}

error connection::failed(unsigned number, const char* text) {
  error e{number, fmt::format("{} ({})", text, number)};
  if (clientSide(number)) db_.reset();
  return e;
}

std::expected<MYSQL*, error> connection::handle() {
  if (!db_) return std::unexpected(error{CR_SERVER_LOST, "the connection was lost"});
  return db_.get();
}

std::expected<std::uint64_t, error> connection::execute(std::string_view sql) {
  auto db = handle();
  if (!db) return std::unexpected(db.error());
  if (mysql_real_query(*db, sql.data(), sql.size()) != 0) {
    return std::unexpected(failed(mysql_errno(*db), mysql_error(*db)));
  }
  // A statement that returns rows anyway has them read and dropped.
  if (MYSQL_RES* rows = mysql_store_result(*db)) mysql_free_result(rows);
  if (mysql_errno(*db) != 0) return std::unexpected(failed(mysql_errno(*db), mysql_error(*db)));
  return mysql_affected_rows(*db);
}

std::expected<statement, error> connection::prepare(std::string_view sql) {
  auto db = handle();
  if (!db) return std::unexpected(db.error());
  MYSQL_STMT* raw = mysql_stmt_init(*db);
  if (!raw) return std::unexpected(failed(mysql_errno(*db), mysql_error(*db)));
  statement s(*this, raw);
  if (mysql_stmt_prepare(raw, sql.data(), sql.size()) != 0) return std::unexpected(s.failed());
  return s;
}

error statement::failed() {
  return owner_->failed(mysql_stmt_errno(stmt_.get()), mysql_stmt_error(stmt_.get()));
}

std::expected<std::uint64_t, error> statement::run(std::span<const value> params) {
  if (params.size() != mysql_stmt_param_count(stmt_.get())) {
    return std::unexpected(error{0, fmt::format("{} values for {} parameters", params.size(),
                                                mysql_stmt_param_count(stmt_.get()))});
  }
  boundParams bound(params);
  if (!params.empty() && mysql_stmt_bind_param(stmt_.get(), bound.binds.data()) != 0) {
    return std::unexpected(failed());
  }
  if (mysql_stmt_execute(stmt_.get()) != 0) return std::unexpected(failed());
  return mysql_stmt_affected_rows(stmt_.get());
}

std::expected<std::vector<row>, error> statement::query(std::span<const value> params) {
  auto executed = run(params);
  if (!executed) return std::unexpected(executed.error());
  std::unique_ptr<MYSQL_RES, resultMetadata> meta(mysql_stmt_result_metadata(stmt_.get()));
  if (!meta) return std::unexpected(error{0, "the statement returns no rows"});
  // The whole result is read first, so that each column's longest value is known and every
  // buffer below is large enough for it.
  const my_bool yes = 1;
  mysql_stmt_attr_set(stmt_.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &yes);
  if (mysql_stmt_store_result(stmt_.get()) != 0) return std::unexpected(failed());
  storedRows stored{stmt_.get()};
  const unsigned count = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  std::vector<MYSQL_BIND> binds(count);
  std::vector<std::string> buffers(count);
  std::vector<unsigned long> lengths(count);
  std::vector<my_bool> nulls(count);
  for (unsigned i = 0; i < count; ++i) {
    // Numbers come as text too; 64 bytes hold any of them.
    buffers[i].resize(std::max<unsigned long>(fields[i].max_length, 64));
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = buffers[i].data();
    binds[i].buffer_length = buffers[i].size();
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
  }
  if (mysql_stmt_bind_result(stmt_.get(), binds.data()) != 0) return std::unexpected(failed());
  std::vector<row> rows;
  rows.reserve(mysql_stmt_num_rows(stmt_.get()));
  for (;;) {
    const int fetched = mysql_stmt_fetch(stmt_.get());
    if (fetched == MYSQL_NO_DATA) return rows;
    if (fetched == MYSQL_DATA_TRUNCATED) {
      return std::unexpected(error{0, "a column was longer than its longest value"});
    }
    if (fetched != 0) return std::unexpected(failed());
    std::vector<std::optional<std::string>> columns(count);
    for (unsigned i = 0; i < count; ++i) {
      if (!nulls[i]) columns[i].emplace(buffers[i].data(), lengths[i]);
    }
    rows.emplace_back(std::move(columns));
  }
}

std::expected<transaction, error> transaction::begin(connection& db) {
  if (auto begun = db.execute("START TRANSACTION"); !begun) {
    return std::unexpected(begun.error());
  }
  return transaction(db);
}

transaction::transaction(transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

transaction::~transaction() {
  // A lost connection took its transaction with it.
  if (db_ && !db_->lost()) (void)db_->execute("ROLLBACK");
}

std::expected<void, error> transaction::commit() {
  auto done = db_->execute("COMMIT");
  if (!done) return std::unexpected(done.error());
  db_ = nullptr;
  return {};
}

std::expected<namedLock, error> namedLock::take(connection& db, std::string_view name,
                                                std::chrono::seconds wait) {
  auto query = db.prepare("SELECT GET_LOCK(?, ?)");
  if (!query) return std::unexpected(query.error());
  // Asked for a second at a time: an answer that takes longer than the read time limit would
  // count as a lost connection.
  for (auto left = wait; left.count() > 0; --left) {
    const std::array<value, 2> params{name, std::int64_t{1}};
    auto rows = query->query(params);
    if (!rows) return std::unexpected(rows.error());
    if (rows->size() == 1 && rows->front().integer(0) == 1) {
      return namedLock(db, std::string(name));
    }
  }
  return std::unexpected(
      error{lockWaitTimeout, fmt::format("lock {} not had within {} s", name, wait.count())});
}

namedLock::namedLock(namedLock&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), name_(std::move(other.name_)) {}

namedLock::~namedLock() {
  if (!db_ || db_->lost()) return;
  if (auto release = db_->prepare("SELECT RELEASE_LOCK(?)")) {
    const std::array<value, 1> params{std::string_view(name_)};
    (void)release->query(params);
  }
}

}  // namespace tarnwick::mariadb
