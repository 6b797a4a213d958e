/*
 * Helpers shared by the storage tests: a folder that deletes itself, whole-file reads and writes,
 * mode and listing checks, and a direct SQLite connection that bypasses the repository. TempDir
 * and RawDb throw when setup or SQL preparation fails, while read_text, write_text and mode_of
 * report no error, so a wrong path surfaces only in the values a test compares.
 */
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zemta::storage::testing {

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a mutable string, which then holds the real
    // path.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zemta-storage-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Permission bits without the file type: 0100600 gives 0600. A failed stat gives 0.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Names in a folder, for checking that no temporary file is left behind.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// A second, independent connection to a database file, for arranging and inspecting it.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
  }
  ~RawDb() { sqlite3_close(db_); }
  // A copy would close the same handle twice.
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message != nullptr ? message : "?";
      // SQLite allocated the message, so it is copied into text before being freed here.
      sqlite3_free(message);
      throw std::runtime_error("sql failed: " + text);
    }
  }
  // Every row of a query, columns joined by "|"; NULL shows as "NULL".
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("prepare failed: ") + sqlite3_errmsg(db_));
    }
    std::vector<std::string> result;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        if (i > 0) row += "|";
        const unsigned char* text = sqlite3_column_text(statement, i);
        // The explicit byte count keeps text after an embedded NUL.
        row += text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                             sqlite3_column_bytes(statement, i))
                               : "NULL";
      }
      result.push_back(row);
    }
    sqlite3_finalize(statement);
    return result;
  }
  std::string one(const std::string& sql) {
    auto all = rows(sql);
    return all.empty() ? "<none>" : all.front();
  }
  // The handle stays owned by this object; callers must not close it.
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace zemta::storage::testing
