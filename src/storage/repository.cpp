#include "storage/repository.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <ostream>
#include <set>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "storage/file_io.hpp"

namespace zemta::storage {
namespace {

constexpr std::string_view kConnectionPragmas = "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;";
static_assert(kConnectionPragmas.size() == 48, "both pragmas go to SQLite in one batch");
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS workspace (id INTEGER PRIMARY KEY CHECK(id = 1), body TEXT NOT "
    "NULL); PRAGMA user_version=1;";
constexpr const char* kSelectBody = "SELECT body FROM workspace WHERE id=1";
constexpr const char* kProbeBody =
    "SELECT typeof(body), (SELECT encoding FROM pragma_encoding), rowid FROM workspace WHERE "
    "id=1";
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

// Calls `seen` with every text value inside `document`, at any depth.
template <class Seen>
void for_each_text(const nlohmann::json& document, Seen seen) {
  std::vector<const nlohmann::json*> pending{&document};
  while (!pending.empty()) {
    const nlohmann::json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      seen(value->get_ref<const std::string&>());
    } else if (value->is_structured()) {
      for (const auto& item : *value) pending.push_back(&item);
    }
  }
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

std::string_view column_text(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text == nullptr ? std::string_view()
                         : std::string_view(text, sqlite3_column_bytes(statement, column));
}

// Reads the stored body in chunks, so a document of up to 24 MiB is never held as text and as
// a parsed value at once. Only for UTF-8 databases: the bytes are read as stored.
class BodyStream {
 public:
  explicit BodyStream(sqlite3_blob* blob)
      : blob_(blob), size_(static_cast<std::size_t>(sqlite3_blob_bytes(blob))) {}
  ~BodyStream() { sqlite3_blob_close(blob_); }
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Iterator(BodyStream* stream, std::size_t pos) : stream_(stream), pos_(pos) {}
    const char& operator*() const { return stream_->at(pos_); }
    Iterator& operator++() {
      ++pos_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++pos_;
      return before;
    }
    bool operator==(const Iterator& other) const { return pos_ == other.pos_; }

   private:
    BodyStream* stream_;
    std::size_t pos_;
  };

  Iterator begin() { return Iterator(this, 0); }
  Iterator end() { return Iterator(this, size_); }
  int error() const { return rc_; }

 private:
  static constexpr std::size_t kChunk = 16 * 1024;

  const char& at(std::size_t pos) {
    if (pos < start_ || pos >= start_ + filled_) refill(pos);
    return buffer_[pos - start_];
  }
  void refill(std::size_t pos) {
    start_ = pos;
    filled_ = std::min(kChunk, size_ - pos);
    int rc = rc_ == SQLITE_OK ? sqlite3_blob_read(blob_, buffer_, static_cast<int>(filled_),
                                                  static_cast<int>(pos))
                              : rc_;
    if (rc != SQLITE_OK) {
      // A NUL is never valid JSON: the parse stops at once and the read error is reported.
      rc_ = rc;
      std::fill_n(buffer_, filled_, '\0');
    }
  }

  sqlite3_blob* blob_;
  std::size_t size_;
  std::size_t start_ = 0;
  std::size_t filled_ = 0;
  int rc_ = SQLITE_OK;
  char buffer_[kChunk];
};

Result<std::optional<nlohmann::json>> parse_streamed(sqlite3* db, sqlite3_int64 row) {
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(db, "main", "workspace", "body", row, 0, &blob);
  if (rc != SQLITE_OK) {
    AppError error = db_error(db, rc);
    sqlite3_blob_close(blob);
    return fail(error);
  }
  auto stream = std::make_unique<BodyStream>(blob);
  try {
    auto parsed = nlohmann::json::parse(stream->begin(), stream->end());
    if (stream->error() != SQLITE_OK) return fail(db_error(db, stream->error()));
    if (auto shallow = check_depth(parsed); !shallow) return fail(shallow.error());
    return std::optional<nlohmann::json>(std::move(parsed));
  } catch (const nlohmann::json::exception& e) {
    if (stream->error() != SQLITE_OK) return fail(db_error(db, stream->error()));
    return fail(AppError(e));
  }
}

// The plain way, for a database whose text is stored in UTF-16.
Result<std::optional<nlohmann::json>> parse_column(sqlite3* db) {
  auto query = prepare(db, kSelectBody);
  if (!query) return fail(query.error());
  int rc = sqlite3_step(query->get());
  if (rc == SQLITE_DONE) return std::optional<nlohmann::json>();
  if (rc != SQLITE_ROW) return fail(db_error(db, rc));
  if (sqlite3_column_type(query->get(), 0) != SQLITE_TEXT) {
    return fail(AppError::database("workspace body is not text"));
  }
  const std::string_view text = column_text(query->get(), 0);
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError(e));
  }
  if (auto shallow = check_depth(parsed); !shallow) return fail(shallow.error());
  return std::optional<nlohmann::json>(std::move(parsed));
}

// Collects serialised text up to a byte limit; past it only counts, so an oversized document
// is refused without ever being held whole.
class LimitedSink final : public std::streambuf {
 public:
  LimitedSink(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}
  std::size_t total() const { return total_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    total_ += static_cast<std::size_t>(n);
    if (total_ <= limit_) out_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  std::string& out_;
  std::size_t limit_;
  std::size_t total_ = 0;
};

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

// SQLite creates the write-ahead log and its shared-memory index with the database file's mode.
// Opened while the file was read-only, they stay read-only after the file is writable again,
// and every later connection is refused writing until they are made writable too.
// Whether this process may write the file now (tried, since access() judges by the real user).
bool can_write(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void repair_sidecar_modes(const std::filesystem::path& db_path) {
  struct stat db {};
  if (::stat(db_path.c_str(), &db) != 0 || !can_write(db_path.c_str())) return;
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string sidecar = db_path.string() + suffix;
    struct stat info {};
    if (::stat(sidecar.c_str(), &info) != 0 || can_write(sidecar.c_str())) continue;
    ::chmod(sidecar.c_str(), db.st_mode & 07777);
  }
}

// The workspace, its decks and any legacy credentials are the speaker's alone: the data folder,
// `pdf` and every file in them lose the permissions of group and others on every start, so an
// install made before (with the umask's 0755 and 0644) is closed too. The database is created
// here owner-only, since SQLite would create it with the umask's mode, and gives that mode to
// its write-ahead log and shared-memory index.
Result<void> close_data_folder(const std::filesystem::path& data_dir,
                               const std::filesystem::path& config_dir) {
  const std::filesystem::path pdf_dir = data_dir / "pdf";
  const std::filesystem::path db_path = data_dir / "workspace.sqlite3";
  const int fd = ::open(db_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);  // any other failure is SQLite's to report when it opens the file
  for (const auto& path :
       {data_dir, pdf_dir, data_dir / "unnamed-pdf", db_path,
        std::filesystem::path(db_path.string() + "-wal"),
        std::filesystem::path(db_path.string() + "-shm"), config_dir / "credentials.json"}) {
    if (auto closed = make_private(path); !closed) return closed;
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(pdf_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (auto closed = make_private(it->path()); !closed) return closed;
  }
  if (ec) return fail(AppError(ec));
  return {};
}

// Opens (creating it if need be) and configures one connection. SQLite falls back to a
// read-only connection when the file cannot be written; sqlite3_db_readonly tells.
Result<Repository::Connection> open_connection(const std::filesystem::path& db_path) {
  repair_sidecar_modes(db_path);
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Repository::Connection connection(raw);
  if (rc != SQLITE_OK) {
    return fail(raw != nullptr ? db_error(raw, rc) : AppError::sqlite(rc));
  }
  sqlite3* db = connection.get();
  if (rc = sqlite3_busy_timeout(db, 5000); rc != SQLITE_OK) return fail(db_error(db, rc));
  if (auto configured = exec(db, kConnectionPragmas.data()); !configured) {
    return fail(configured.error());
  }
  return connection;
}

// The connection for a save. One opened while the file was read-only stays so: once the file
// can be written again, a fresh one takes its place. The old one is closed first, since the
// connections of one process share the shared-memory index as the first one opened it; should
// the fresh one fail, the next save tries again.
Result<sqlite3*> writable_connection(Repository::Connection& connection,
                                     const std::filesystem::path& db_path) {
  if (connection &&
      (sqlite3_db_readonly(connection.get(), "main") != 1 || !can_write(db_path.c_str()))) {
    return connection.get();
  }
  connection.reset();
  auto reopened = open_connection(db_path);
  if (!reopened) return fail(reopened.error());
  connection = std::move(*reopened);
  return connection.get();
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
  if (auto made = make_directories(data_dir / "unnamed-pdf"); !made) return fail(made.error());
  if (auto closed = close_data_folder(data_dir, config_dir); !closed) {
    return fail(closed.error());
  }

  auto connection = open_connection(data_dir / "workspace.sqlite3");
  if (!connection) return fail(connection.error());
  sqlite3* db = connection->get();

  auto query = prepare(db, "PRAGMA user_version");
  if (!query) return fail(query.error());
  int rc = sqlite3_step(query->get());
  if (rc != SQLITE_ROW) return fail(db_error(db, rc));
  const sqlite3_int64 version = sqlite3_column_int64(query->get(), 0);
  query->reset();

  if (version > 1) return fail(AppError::invalid("此工作空间由较新版本创建，请更新应用后打开"));
  if (version == 0) {
    if (auto created = create_schema(db); !created) return fail(created.error());
  }

  auto repository =
      std::make_shared<Repository>(Token{}, std::move(data_dir), std::move(config_dir),
                                   std::move(*connection), std::move(store));
  repository->remove_unnamed_pdfs();
  return repository;
}

Result<std::optional<nlohmann::json>> Repository::load_workspace() const {
  auto guard = database_.lock();
  if (!guard) return fail(guard.error());
  if (!**guard) return fail(AppError::sqlite(SQLITE_CANTOPEN));
  sqlite3* db = (*guard)->get();

  // The type, the file's text encoding and the row first: typeof() leaves a large body unread.
  // A table without rowids (made by someone else) is read the plain way.
  auto query = prepare(db, kProbeBody);
  if (!query) return parse_column(db);
  sqlite3_stmt* statement = query->get();
  int rc = sqlite3_step(statement);
  if (rc == SQLITE_DONE) return std::optional<nlohmann::json>();
  if (rc != SQLITE_ROW) return fail(db_error(db, rc));
  if (column_text(statement, 0) != "text") {
    return fail(AppError::database("workspace body is not text"));
  }
  const bool utf8 = column_text(statement, 1) == "UTF-8";
  const sqlite3_int64 row = sqlite3_column_int64(statement, 2);
  query->reset();
  return utf8 ? parse_streamed(db, row) : parse_column(db);
}

Result<void> Repository::save_workspace(const nlohmann::json& document) const {
  if (!document.is_object()) return fail(AppError::invalid("工作空间必须为对象"));
  if (auto shallow = check_depth(document); !shallow) return fail(shallow.error());
  // nlohmann::json keeps object keys in a std::map, i.e. sorted by their UTF-8 bytes. Sized
  // from the last save, the text is built without repeated regrowth.
  std::string text;
  const std::size_t expected = last_body_bytes_.load(std::memory_order_relaxed);
  text.reserve(std::min(kMaxWorkspaceBytes, expected + expected / 8));
  LimitedSink sink(text, kMaxWorkspaceBytes);
  try {
    std::ostream out(&sink);
    out << document;  // compact: the stream has no width set
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError(e));
  }
  if (sink.total() > kMaxWorkspaceBytes) {
    return fail(AppError::invalid("工作空间过大，请清理历史记录"));
  }
  last_body_bytes_.store(text.size(), std::memory_order_relaxed);

  auto guard = database_.lock();
  if (!guard) return fail(guard.error());
  auto usable = writable_connection(**guard, database_path());
  if (!usable) return fail(usable.error());
  sqlite3* db = *usable;
  auto upsert = prepare(db, kUpsertBody);
  if (!upsert) return fail(upsert.error());
  int rc =
      sqlite3_bind_text64(upsert->get(), 1, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(db_error(db, rc));
  rc = sqlite3_step(upsert->get());
  std::optional<AppError> refused;
  if (rc != SQLITE_DONE) refused = db_error(db, rc);
  upsert->reset();
  // Stored from here on: the PDFs it names are kept.
  if (!refused) claim_named(document);
  // The log goes back into the database file and is emptied after every save, the refused ones
  // too: otherwise it keeps every version since the last automatic checkpoint, and on a small
  // disk its frames (a refused save's as well) keep the space the next save needs.
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (refused) return fail(*refused);
  return {};
}

std::filesystem::path Repository::unnamed_marker(std::string_view id) const {
  return unnamed_pdf_dir() / std::string(id);
}

void Repository::claim_named(const nlohmann::json& document) const {
  std::lock_guard lock(unnamed_mutex_);
  if (unnamed_.empty()) return;
  std::vector<std::string> named;
  for_each_text(document, [&](const std::string& text) {
    if (unnamed_.contains(text)) named.push_back(text);
  });
  for (const auto& id : named) {
    if (unnamed_.erase(id) > 0) ::unlink(unnamed_marker(id).c_str());
  }
}

void Repository::remove_unnamed_pdfs() const {
  std::vector<std::string> marked;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(unnamed_pdf_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string id = it->path().filename().string();
    if (validate_id(id)) marked.push_back(std::move(id));
  }
  if (marked.empty()) return;
  // A document that cannot be read names who knows what: everything stays for a later start.
  auto stored = load_workspace();
  if (!stored) return;
  std::set<std::string, std::less<>> named;
  if (*stored) for_each_text(**stored, [&](const std::string& text) { named.insert(text); });
  for (const auto& id : marked) {
    if (!named.contains(id)) std::filesystem::remove(pdf_path(id), ec);
    std::filesystem::remove(unnamed_marker(id), ec);
  }
}

std::filesystem::path Repository::pdf_path(std::string_view id) const {
  return pdf_dir() / (std::string(id) + ".pdf");
}

Result<std::vector<std::uint8_t>> Repository::get_pdf(std::string_view id) const {
  if (auto valid = validate_id(id); !valid) return fail(valid.error());
  return read_file(pdf_path(id));
}

Result<void> Repository::put_pdf(std::string_view id, std::span<const std::uint8_t> bytes,
                                 int written) const {
  if (auto valid = validate_id(id); !valid) return fail(valid.error());
  // The marker comes first: should the run end before a document names the PDF, the next
  // start finds it and removes the PDF.
  std::error_code ec;
  const bool fresh = !std::filesystem::exists(pdf_path(id), ec);
  if (fresh) {
    int fd = ::open(unnamed_marker(id).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(AppError::from_errno(errno));
    ::close(fd);
  }
  auto stored = write_pdf(id, bytes, written);
  if (fresh) {
    if (!stored) {
      ::unlink(unnamed_marker(id).c_str());
      return stored;
    }
    std::lock_guard lock(unnamed_mutex_);
    unnamed_.emplace(id);
  }
  return stored;
}

Result<void> Repository::write_pdf(std::string_view id, std::span<const std::uint8_t> bytes,
                                   int written) const {
  static constexpr std::uint8_t kHeader[] = {'%', 'P', 'D', 'F', '-'};
  // The written file alone is checked where it lies: its size, and its first bytes read.
  const bool file_alone = bytes.empty() && written >= 0;
  std::uint64_t size = bytes.size();
  std::uint8_t header[sizeof kHeader] = {};
  std::copy_n(bytes.begin(), std::min(bytes.size(), sizeof header), header);
  if (file_alone) {
    struct stat info {};
    if (::fstat(written, &info) != 0) return fail(AppError::from_errno(errno));
    size = static_cast<std::uint64_t>(info.st_size);
    if (::pread(written, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) size = 0;
  }
  if (size > kMaxPdfBytes || size < sizeof kHeader ||
      !std::equal(std::begin(kHeader), std::end(kHeader), header)) {
    return fail(AppError::invalid("PDF 无效或超过 100 MB"));
  }
  if (written >= 0 && atomic_adopt(pdf_path(id), written, size)) return {};
  // Should the written file not do (one no longer named cannot be linked), the bytes are
  // written once more: read from it, when they are there alone.
  if (!file_alone) return atomic_write(pdf_path(id), bytes);
  auto read = read_file("/proc/self/fd/" + std::to_string(written), kMaxPdfBytes);
  if (!read) return fail(read.error());
  return atomic_write(pdf_path(id), *read);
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
