/*
 * Exercises three storage functions directly, with no repository opened: the id check, the atomic
 * file replacement and the reader of the secrets file. Each test that touches the disk arranges
 * files in its own TempDir, makes the call, then compares content, mode or the folder's listing,
 * where a leftover temporary file would show up as an extra name. Errors are matched by kind, and
 * by whole value or message prefix where the wording is fixed.
 */
#include <sys/resource.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/repository.hpp"
#include "test_support.hpp"

namespace zemta::storage {
namespace {

using testing::mode_of;
using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(ValidateId, AcceptsOnlyShortAsciiWordCharacters) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The two runs of 'a' pin the length limit: 128 characters pass, 129 do not. The NUL case passes
  // its length, 5, because a plain literal would end at the NUL and test the valid id "nul"
  // instead.
  const std::vector<Case> cases = {
      {"", false},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"Ab9-_z", true},
      {"1734512345678", true},
      {"feishu", true},
      {"a.pdf", false},
      {"a/b", false},
      {"a\\b", false},
      {"..", false},
      {"a b", false},
      {"tab\t", false},
      {std::string("nul\0x", 5), false},
      {"caf\xc3\xa9", false},
      {"中文", false},
  };
  for (const Case& c : cases) {
    auto result = validate_id(c.id);
    EXPECT_EQ(result.has_value(), c.ok) << "id: " << c.id;
    if (!c.ok && !result) {
      EXPECT_EQ(result.error(), AppError::invalid("资源标识无效"));
    }
  }
}

TEST(AtomicWrite, ReplacesTheTargetOwnerOnlyAndLeavesNothingElse) {
  TempDir tmp;
  const auto target = tmp.path() / "file.bin";
  write_text(target, "old content");
  // Starting from 0644 shows that the 0600 expected below is not simply the old file's mode
  // carried over.
  std::filesystem::permissions(target, std::filesystem::perms(0644));

  ASSERT_TRUE(atomic_write(target, std::string_view("new\0content", 11)).has_value());
  EXPECT_EQ(read_text(target), std::string("new\0content", 11));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"file.bin"});

  ASSERT_TRUE(atomic_write(tmp.path() / "fresh", std::string_view()).has_value());
  EXPECT_EQ(read_text(tmp.path() / "fresh"), "");
  EXPECT_EQ(mode_of(tmp.path() / "fresh"), 0600u);
}

TEST(AtomicWrite, FailuresLeaveTheTargetAndNoTemporaryFile) {
  TempDir tmp;
  // Renaming over a directory fails after the temporary file was written.
  std::filesystem::create_directory(tmp.path() / "taken");
  write_text(tmp.path() / "taken" / "inside", "keep");
  auto over_dir = atomic_write(tmp.path() / "taken", std::string_view("x"));
  ASSERT_FALSE(over_dir.has_value());
  EXPECT_EQ(over_dir.error().kind(), AppError::Kind::Io);
  EXPECT_TRUE(over_dir.error().display().starts_with("本地数据读写失败："));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(read_text(tmp.path() / "taken" / "inside"), "keep");

  auto no_dir = atomic_write(tmp.path() / "missing" / "file", std::string_view("x"));
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().kind(), AppError::Kind::Io);

  // A bare file name has an empty parent path, which is refused as invalid input and not as an Io
  // error.
  auto no_parent = atomic_write("credentials.json", std::string_view("{}"));
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error(), AppError::invalid("配置路径无效"));
}

TEST(AtomicWrite, WriteFailureHalfWayKeepsTheOldContent) {
  TempDir tmp;
  const auto target = tmp.path() / "deck.pdf";
  write_text(target, "%PDF-old");
  // A file-size limit makes the write itself fail part-way (EFBIG), as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write return EFBIG.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit drops, so it can be raised again without privileges. At 4096 bytes the 64
  // KiB write cannot complete.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = atomic_write(target, std::string(64 * 1024, 'x'));
  // The limit and the signal handling are process-wide, so both are restored before the result is
  // asserted: a failing ASSERT returns at once.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(read_text(target), "%PDF-old");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"deck.pdf"});
}

TEST(ReadSecrets, AbsentFileIsEmptyAndAnythingButAnObjectIsRefused) {
  TempDir tmp;
  const auto path = tmp.path() / "credentials.json";
  auto absent = read_secrets(path);
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, nlohmann::json::object());

  write_text(path, R"({"b": "2", "a": 1})");
  auto object = read_secrets(path);
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(*object, nlohmann::json({{"a", 1}, {"b", "2"}}));

  // "[]" and "null" are valid JSON but not objects. An empty file is refused too, unlike an absent
  // one.
  for (const char* text : {"[]", "\"text\"", "{\"a\": ", "", "null"}) {
    write_text(path, text);
    auto refused = read_secrets(path);
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Json) << text;
    EXPECT_TRUE(refused.error().display().starts_with("配置格式无效：")) << text;
  }

  // A directory at the path exists but cannot be read as a file, so it must give an Io error and
  // not the empty object of an absent file.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  auto unreadable = read_secrets(path);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), AppError::Kind::Io);
}

}  // namespace
}  // namespace zemta::storage
