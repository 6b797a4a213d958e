#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

namespace shell {
struct Error;
}

namespace zemta {

// The one error type of the native core. Only `display()` ever reaches a user.
class AppError {
 public:
  enum class Kind { Io, Database, Json, Invalid, Poisoned, Window };

  static AppError io(std::string description);
  static AppError io(std::error_code code);
  static AppError from_errno(int err);
  static AppError database(std::string description);
  // Wraps an SQLite result code; `message` is sqlite3_errmsg() when a connection exists.
  static AppError sqlite(int code, const char* message = nullptr);
  static AppError json(std::string description);
  static AppError invalid(std::string message);
  static AppError poisoned();
  static AppError window(std::string description);

  // Automatic conversions from the errors of the wrapped facilities.
  AppError(const std::error_code& code);             // NOLINT(google-explicit-constructor)
  AppError(const std::system_error& error);          // NOLINT(google-explicit-constructor)
  AppError(const nlohmann::json::exception& error);  // NOLINT(google-explicit-constructor)
  AppError(const shell::Error& error);               // NOLINT(google-explicit-constructor)

  Kind kind() const { return kind_; }
  // The wrapped error's own description (Io, Database, Json, Window) or the ready message
  // (Invalid); empty for Poisoned.
  const std::string& detail() const { return detail_; }
  // The wrapped error code of an Io error built from one, else a default code.
  const std::error_code& io_code() const { return code_; }
  // Whether the error wraps another one (the cause chain has a source).
  bool has_source() const;

  std::string display() const;
  // Variant name with its carried value, for developers only.
  std::string diagnostic() const;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  AppError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::error_code code_;
};

template <class T>
using Result = std::expected<T, AppError>;

// `return fail(err);` shorthand for std::unexpected.
inline std::unexpected<AppError> fail(AppError error) {
  return std::unexpected(std::move(error));
}

}  // namespace zemta
