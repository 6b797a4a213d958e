/*
 * Builds AppError values and turns them into text. The named factories set the kind and detail,
 * and the converting constructors delegate to them, so a foreign error gets the same form either
 * way. display() then produces the user's wording and diagnostic() the developer's, both from the
 * stored kind and detail.
 */
#include "error/app_error.hpp"

#include <cerrno>
#include <cstring>

#include <sqlite3.h>

#include "shell/error.hpp"

namespace zemta {

AppError AppError::io(std::string description) {
  return AppError(Kind::Io, std::move(description));
}

AppError AppError::io(std::error_code code) {
  AppError e(Kind::Io, code.message());
  // Kept beside the text so that io_code() can return it; the string overload leaves the default
  // code.
  e.code_ = code;
  return e;
}

AppError AppError::from_errno(int err) {
  return io(std::error_code(err, std::generic_category()));
}

AppError AppError::database(std::string description) {
  return AppError(Kind::Database, std::move(description));
}

AppError AppError::sqlite(int code, const char* message) {
  // The code matters only when the message is null or empty: SQLITE_BUSY alone then reads
  // "database is locked".
  return database(message != nullptr && *message != '\0' ? std::string(message)
                                                         : std::string(sqlite3_errstr(code)));
}

AppError AppError::json(std::string description) {
  return AppError(Kind::Json, std::move(description));
}

AppError AppError::invalid(std::string message) {
  return AppError(Kind::Invalid, std::move(message));
}

AppError AppError::poisoned() {
  return AppError(Kind::Poisoned, {});
}

AppError AppError::window(std::string description) {
  return AppError(Kind::Window, std::move(description));
}

AppError::AppError(const std::error_code& code) : AppError(io(code)) {}

// Takes the text from code(), not what(), so any context string added by the thrower is dropped.
AppError::AppError(const std::system_error& error) : AppError(io(error.code())) {}

AppError::AppError(const nlohmann::json::exception& error) : AppError(json(error.what())) {}

AppError::AppError(const shell::Error& error) : AppError(window(error.message)) {}

bool AppError::has_source() const {
  return kind_ != Kind::Invalid && kind_ != Kind::Poisoned;
}

std::string AppError::display() const {
  switch (kind_) {
    case Kind::Io:
      return "本地数据读写失败：" + detail_;
    case Kind::Database:
      return "数据库操作失败：" + detail_;
    case Kind::Json:
      return "配置格式无效：" + detail_;
    case Kind::Invalid:
      return detail_;
    case Kind::Poisoned:
      return "内部状态不可用，请重启应用";
    case Kind::Window:
      return "窗口操作失败：" + detail_;
  }
  return detail_;
}

std::string AppError::diagnostic() const {
  // Indexed by the numeric value of Kind, so the order must match the enum: Invalid is 3 and picks
  // the fourth name. A new kind needs its name at the same position.
  static constexpr const char* kNames[] = {"Io",      "Database", "Json",
                                           "Invalid", "Poisoned", "Window"};
  std::string name = kNames[static_cast<int>(kind_)];
  // Poisoned carries no detail, so it prints bare, while an Io error with detail "x" prints as
  // Io(x).
  if (kind_ == Kind::Poisoned) return name;
  return name + "(" + detail_ + ")";
}

}  // namespace zemta
