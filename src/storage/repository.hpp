#pragma once

// The native core's one storage object: the workspace document in an SQLite database, the
// imported PDFs as files, and the credentials in the OS credential store (a legacy
// `credentials.json` is still read and loses each entry as it is set or removed).
//
// Opened once at start-up and shared by every thread; each operation takes its own lock only
// for as long as it needs it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"
#include "platform/credential_store.hpp"
#include "sync/poisonable.hpp"

struct sqlite3;

namespace zemta::storage {

inline constexpr std::size_t kMaxWorkspaceBytes = 25'165'824;  // 24 MiB of compact JSON text
inline constexpr std::size_t kMaxPdfBytes = 104'857'600;       // 100 MiB
inline constexpr std::size_t kMaxSecretBytes = 16'384;
inline constexpr std::size_t kMaxIdBytes = 128;

// 1 to 128 bytes of ASCII letters, digits, "-" and "_"; else `Invalid` "资源标识无效".
Result<void> validate_id(std::string_view id);

// Replaces `target` with `bytes` through an exclusive owner-only temporary file in the same
// folder (".tmp" + six random letters/digits), data-synced and renamed over the target. On any
// failure the temporary file is removed and the target keeps its old content.
Result<void> atomic_write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);
// Replaces `target`, in the same way, with an unnamed file (opened with O_TMPFILE on the
// target's file system) that already holds `size` bytes: made owner-only, data-synced, linked
// under a temporary name and renamed over the target. On any failure nothing is left behind
// and the target keeps its old content.
Result<void> atomic_adopt(const std::filesystem::path& target, int fd, std::uint64_t size);

// The legacy credentials file is read only up to this size.
inline constexpr std::size_t kMaxSecretsFileBytes = 1'048'576;

// The legacy credentials file as a JSON object; an absent file gives an empty object.
// Unreadable, not a regular file or over kMaxSecretsFileBytes: `Io`; not a JSON object or
// nested deeper than text::kMaxJsonDepth: `Json`.
Result<nlohmann::json> read_secrets(const std::filesystem::path& path);

// Sets the directory's permission bits to exactly 0700.
Result<void> restrict_directory(const std::filesystem::path& dir);

class Repository {
  struct Token {};

 public:
  // Creates the folders, makes the config folder owner-only, opens or creates the database and
  // brings its schema to the current version. `store` defaults to the system credential store.
  static Result<std::shared_ptr<Repository>> open(
      std::filesystem::path data_dir, std::filesystem::path config_dir,
      std::shared_ptr<platform::CredentialStore> store = platform::system_credential_store());

  // The stored document, or nothing when none was ever saved.
  Result<std::optional<nlohmann::json>> load_workspace() const;
  // Stores a JSON object (compact, keys sorted, at most 24 MiB) as the one workspace row.
  Result<void> save_workspace(const nlohmann::json& document) const;

  // The bytes of `data_dir/pdf/{id}.pdf`.
  Result<std::vector<std::uint8_t>> get_pdf(std::string_view id) const;
  // Stores a PDF (starts with "%PDF-", at most 100 MiB), replacing one of the same id.
  // `written`, when not -1, is a file in `pdf_dir()` that already holds these bytes (unnamed,
  // or a staged file the caller removes); it becomes the stored file, so they need not be
  // written again. Without `bytes`, the file alone is the PDF, checked where it lies (its size
  // and first bytes) and never read unless it cannot be given the name.
  // A PDF new to the store stays only once a saved document names its id: until then a marker
  // (`unnamed_pdf_dir()/{id}`) says so, and the next `open` removes the PDF when the
  // stored document still does not name it. An import whose document could not be stored
  // leaves nothing behind.
  Result<void> put_pdf(std::string_view id, std::span<const std::uint8_t> bytes,
                       int written = -1) const;

  // The credential's text, or nothing. Never leaves the native core.
  Result<std::optional<std::string>> secret(std::string_view name) const;
  // Sets a credential (at most 16,384 bytes, stored as given); an empty value removes it.
  Result<void> set_secret(std::string_view name, std::string_view value) const;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& config_dir() const { return config_dir_; }
  std::filesystem::path database_path() const { return data_dir_ / "workspace.sqlite3"; }
  std::filesystem::path pdf_dir() const { return data_dir_ / "pdf"; }
  std::filesystem::path unnamed_pdf_dir() const { return data_dir_ / "unnamed-pdf"; }
  std::filesystem::path pdf_path(std::string_view id) const;
  std::filesystem::path secrets_path() const { return config_dir_ / "credentials.json"; }

  struct CloseConnection {
    void operator()(sqlite3* db) const;
  };
  using Connection = std::unique_ptr<sqlite3, CloseConnection>;

  Repository(Token, std::filesystem::path data_dir, std::filesystem::path config_dir,
             Connection connection, std::shared_ptr<platform::CredentialStore> store);
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path config_dir_;
  mutable Poisonable<Connection> database_;
  mutable Poisonable<> secrets_lock_;
  std::shared_ptr<platform::CredentialStore> store_;
  // Size of the last stored body: the next save's buffer estimate.
  mutable std::atomic<std::size_t> last_body_bytes_{0};
  // Ids of the PDFs stored in this run that no saved document has named yet.
  mutable std::mutex unnamed_mutex_;
  mutable std::set<std::string, std::less<>> unnamed_;

  std::filesystem::path unnamed_marker(std::string_view id) const;
  Result<void> write_pdf(std::string_view id, std::span<const std::uint8_t> bytes,
                         int written) const;
  // Drops the markers of the PDFs `document` names, once it is stored.
  void claim_named(const nlohmann::json& document) const;
  // Removes the PDFs an earlier run stored that the stored document does not name.
  void remove_unnamed_pdfs() const;
};

}  // namespace zemta::storage
