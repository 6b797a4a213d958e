/*
 * Pins what AppError shows to the user, what it writes as a diagnostic and whether it reports a
 * source. One test walks a table of errors built directly; the other provokes real file system and
 * JSON failures and compares the result with the message the library itself gives.
 */
#include "error/app_error.hpp"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "shell/error.hpp"

namespace zemta {
namespace {

TEST(AppError, DisplayTextsCarryFullWidthPrefixes) {
  struct Case {
    AppError error;
    std::string display;
    std::string diagnostic;
    bool source;
  };
  const Case cases[] = {
      {AppError::from_errno(ENOENT), "本地数据读写失败：No such file or directory",
       "Io(No such file or directory)", true},
      {AppError::sqlite(SQLITE_NOTADB), "数据库操作失败：file is not a database",
       "Database(file is not a database)", true},
      {AppError::json("bad"), "配置格式无效：bad", "Json(bad)", true},
      {AppError::invalid("此操作只允许在主窗口执行"), "此操作只允许在主窗口执行",
       "Invalid(此操作只允许在主窗口执行)", false},
      {AppError::poisoned(), "内部状态不可用，请重启应用", "Poisoned", false},
      {AppError(shell::Error{"no such window"}), "窗口操作失败：no such window",
       "Window(no such window)", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
    // A failed comparison of two booleans does not tell the rows apart, so the display text is
    // printed with it.
    EXPECT_EQ(c.error.has_source(), c.source) << c.display;
  }
}

TEST(AppError, ConvertsFileSystemAndJsonErrors) {
  std::error_code ec;
  // Fails for root too: create_directory makes no missing parents, and /proc takes no new
  // directories.
  std::filesystem::create_directory("/proc/zemta-no-such/dir", ec);
  ASSERT_TRUE(ec);
  // Copy initialisation compiles only while the conversion from std::error_code is implicit.
  AppError from_code = ec;
  EXPECT_EQ(from_code.kind(), AppError::Kind::Io);
  EXPECT_EQ(from_code.display(), "本地数据读写失败：" + ec.message());

  try {
    auto size = std::filesystem::file_size("/zemta/does/not/exist");
    (void)size;
    FAIL();
  } catch (const std::filesystem::filesystem_error& e) {
    AppError err = e;
    // Expects the message of the code alone; what() may also carry the path.
    EXPECT_EQ(err.display(), "本地数据读写失败：" + e.code().message());
  }

  try {
    auto value = nlohmann::json::parse("{");
    (void)value;
    FAIL();
  } catch (const nlohmann::json::exception& e) {
    AppError err = e;
    EXPECT_EQ(err.kind(), AppError::Kind::Json);
    EXPECT_EQ(err.display(), std::string("配置格式无效：") + e.what());
  }
}

}  // namespace
}  // namespace zemta
