#include "storage/repository.hpp"

#include <sqlite3.h>

#include <system_error>
#include <utility>

#include "storage/file_io.hpp"

namespace zemta::storage {
namespace {

constexpr const char* kConnectionPragmas = "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;";
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS workspace (id INTEGER PRIMARY KEY CHECK(id = 1), body TEXT NOT "
    "NULL); PRAGMA user_version=1;";
constexpr const char* kSelectBody = "SELECT body FROM workspace WHERE id=1";
constexpr const char* kUpsertBody =
    "INSERT INTO workspace(id,body) VALUES (1,?1) ON CONFLICT(id) DO UPDATE SET "
    "body=excluded.body";

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

AppError db_error(sqlite3* db, int code) {
  return AppError::sqlite(code, sqlite3_errmsg(db));
}

Result<void> exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(db_error(db, rc));
  return {};
}

Result<Statement> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) return fail(db_error(db, rc));
  return statement;
}

Result<void> make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(AppError(ec));
  return {};
}

// The schema batch inside one transaction; anything short of the commit is rolled back so the
// version stays 0 and the next start tries again.
Result<void> create_schema(sqlite3* db) {
  if (auto begun = exec(db, "BEGIN"); !begun) return begun;
  auto done = exec(db, kSchema);
  if (done) done = exec(db, "COMMIT");
  if (!done && sqlite3_get_autocommit(db) == 0) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return done;
}

}  // namespace

void Repository::CloseConnection::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

Repository::Repository(Token, std::filesystem::path data_dir, std::filesystem::path config_dir,
                       Connection connection, std::shared_ptr<platform::CredentialStore> store)
    : data_dir_(std::move(data_dir)),
      config_dir_(std::move(config_dir)),
      database_(std::move(connection)),
      store_(std::move(store)) {}

Result<std::shared_ptr<Repository>> Repository::open(
    std::filesystem::path data_dir, std::filesystem::path config_dir,
    std::shared_ptr<platform::CredentialStore> store) {
  if (auto made = make_directories(data_dir); !made) return fail(made.error());
  if (auto made = make_directories(config_dir); !made) return fail(made.error());
  if (auto restricted = restrict_directory(config_dir); !restricted) {
    return fail(restricted.error());
  }
  if (auto made = make_directories(data_dir / "pdf"); !made) return fail(made.error());

  sqlite3* raw = nullptr;
  const std::filesystem::path db_path = data_dir / "workspace.sqlite3";
  int rc =
      sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Connection connection(raw);
  if (rc != SQLITE_OK) {
    return fail(raw != nullptr ? db_error(raw, rc) : AppError::sqlite(rc));
  }
  sqlite3* db = connection.get();
  if (rc = sqlite3_busy_timeout(db, 5000); rc != SQLITE_OK) return fail(db_error(db, rc));
  if (auto configured = exec(db, kConnectionPragmas); !configured) {
    return fail(configured.error());
  }

  auto query = prepare(db, "PRAGMA user_version");
  if (!query) return fail(query.error());
  rc = sqlite3_step(query->get());
  if (rc != SQLITE_ROW) return fail(db_error(db, rc));
  const sqlite3_int64 version = sqlite3_column_int64(query->get(), 0);
  query->reset();

  if (version > 1) return fail(AppError::invalid("此工作空间由较新版本创建，请更新应用后打开"));
  if (version == 0) {
    if (auto created = create_schema(db); !created) return fail(created.error());
  }

  return std::make_shared<Repository>(Token{}, std::move(data_dir), std::move(config_dir),
                                      std::move(connection), std::move(store));
}

Result<std::optional<nlohmann::json>> Repository::load_workspace() const {
  auto guard = database_.lock();
  if (!guard) return fail(guard.error());
  sqlite3* db = (*guard)->get();

  auto query = prepare(db, kSelectBody);
  if (!query) return fail(query.error());
  sqlite3_stmt* statement = query->get();
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) return std::optional<nlohmann::json>();
  if (rc != SQLITE_ROW) return fail(db_error(db, rc));
  if (sqlite3_column_type(statement, 0) != SQLITE_TEXT) {
    return fail(AppError::database("workspace body is not text"));
  }
  // Parse straight from SQLite's buffer: no copy of a document that may be 24 MiB.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  if (text == nullptr) return fail(db_error(db, sqlite3_errcode(db)));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, 0));
  try {
    return std::optional<nlohmann::json>(nlohmann::json::parse(text, text + size));
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError(e));
  }
}

Result<void> Repository::save_workspace(const nlohmann::json& document) const {
  if (!document.is_object()) return fail(AppError::invalid("工作空间必须为对象"));
  std::string text;
  try {
    // nlohmann::json keeps object keys in a std::map, i.e. sorted by their UTF-8 bytes.
    text = document.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError(e));
  }
  if (text.size() > kMaxWorkspaceBytes) {
    return fail(AppError::invalid("工作空间过大，请清理历史记录"));
  }

  auto guard = database_.lock();
  if (!guard) return fail(guard.error());
  sqlite3* db = (*guard)->get();
  auto upsert = prepare(db, kUpsertBody);
  if (!upsert) return fail(upsert.error());
  int rc =
      sqlite3_bind_text64(upsert->get(), 1, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(db_error(db, rc));
  rc = sqlite3_step(upsert->get());
  if (rc != SQLITE_DONE) return fail(db_error(db, rc));
  return {};
}

std::filesystem::path Repository::pdf_path(std::string_view id) const {
  return data_dir_ / "pdf" / (std::string(id) + ".pdf");
}

Result<std::vector<std::uint8_t>> Repository::get_pdf(std::string_view id) const {
  if (auto valid = validate_id(id); !valid) return fail(valid.error());
  return read_file(pdf_path(id));
}

Result<void> Repository::put_pdf(std::string_view id, std::span<const std::uint8_t> bytes) const {
  if (auto valid = validate_id(id); !valid) return fail(valid.error());
  static constexpr std::uint8_t kHeader[] = {'%', 'P', 'D', 'F', '-'};
  if (bytes.size() > kMaxPdfBytes || bytes.size() < sizeof kHeader ||
      !std::equal(std::begin(kHeader), std::end(kHeader), bytes.begin())) {
    return fail(AppError::invalid("PDF 无效或超过 100 MB"));
  }
  return atomic_write(pdf_path(id), bytes);
}

Result<std::optional<std::string>> Repository::secret(std::string_view name) const {
  if (auto valid = validate_id(name); !valid) return fail(valid.error());
  auto guard = secrets_lock_.lock();
  if (!guard) return fail(guard.error());

  auto stored = store_->find(platform::kAppIdentifier, name);
  if (!stored) return fail(stored.error());
  if (*stored) return stored;

  auto legacy = read_secrets(secrets_path());
  if (!legacy) return fail(legacy.error());
  auto entry = legacy->find(name);
  if (entry == legacy->end() || !entry->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(entry->get<std::string>());
}

Result<void> Repository::set_secret(std::string_view name, std::string_view value) const {
  if (auto valid = validate_id(name); !valid) return fail(valid.error());
  if (value.size() > kMaxSecretBytes) return fail(AppError::invalid("凭据长度无效"));
  auto guard = secrets_lock_.lock();
  if (!guard) return fail(guard.error());

  // A malformed legacy file stops everything before the store is touched.
  auto legacy = read_secrets(secrets_path());
  if (!legacy) return fail(legacy.error());

  auto changed = value.empty() ? store_->remove(platform::kAppIdentifier, name)
                               : store_->add_or_replace(platform::kAppIdentifier, name, value);
  if (!changed) return changed;

  auto entry = legacy->find(name);
  if (entry == legacy->end()) return {};
  legacy->erase(entry);
  std::string pretty;
  try {
    pretty = legacy->dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError(e));
  }
  return atomic_write(secrets_path(), pretty);
}

}  // namespace zemta::storage
