// The workspace database on a disk that fills up and in a file that turns read-only: a save
// that cannot be stored fails and leaves the stored document as it was, and once space returns
// (or the file is writable again) the next save succeeds, without a restart.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/repository.hpp"
#include "test_support.hpp"

namespace zemta::storage {
namespace {

using nlohmann::json;
using testing::RawDb;
using testing::TempDir;

constexpr std::size_t kMiB = 1024 * 1024;

// Each document's text differs from the one before: SQLite writes only the pages of an
// overwritten row that changed, and a save must rewrite the whole document to count.
json document(const std::string& tag, std::size_t bytes) {
  static int made = 0;
  return json{{"tag", tag}, {"text", std::string(bytes, static_cast<char>('a' + made++ % 26))}};
}

std::string stored_tag(const Repository& repo) {
  auto loaded = repo.load_workspace();
  if (!loaded) return "<error " + loaded.error().display() + ">";
  if (!*loaded) return "<none>";
  return (**loaded)["tag"].get<std::string>();
}

// A tmpfs of `bytes` mounted on a fresh folder (needs root, as in CI); unmounted afterwards.
class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) : path_(dir_.path() / "disk") {
    std::filesystem::create_directory(path_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("zemta-test", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }

  // Takes every free byte into a file of its own.
  void fill() {
    const std::string filler = (path_ / "filler").string();
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  void free_space() { std::filesystem::remove(path_ / "filler"); }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string error_;
};

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk_.error();
    auto opened = Repository::open(disk_.path() / "data", disk_.path() / "config");
    ASSERT_TRUE(opened) << opened.error().display();
    repo_ = *opened;
  }
  void expect_intact() {
    RawDb raw(repo_->database_path());
    EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
  }

  SmallDisk disk_{4 * kMiB};
  std::shared_ptr<Repository> repo_;
};

TEST_F(FullDiskTest, RepeatedSavesOfADocumentThatFitsKeepFitting) {
  // The database holds one document; its log must not collect the versions before it.
  for (int i = 0; i < 8; ++i) {
    auto saved = repo_->save_workspace(document(std::to_string(i), kMiB));
    ASSERT_TRUE(saved) << "save " << i << ": " << saved.error().display();
  }
  EXPECT_EQ(stored_tag(*repo_), "7");
  expect_intact();
}

TEST_F(FullDiskTest, ARefusedSaveKeepsTheDocumentAndGivesItsSpaceBack) {
  ASSERT_TRUE(repo_->save_workspace(document("small", 512 * 1024)));
  // Larger than the whole disk.
  EXPECT_FALSE(repo_->save_workspace(document("huge", 6 * kMiB)));
  EXPECT_EQ(stored_tag(*repo_), "small");
  auto saved = repo_->save_workspace(document("next", kMiB));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(stored_tag(*repo_), "next");
  expect_intact();
}

TEST_F(FullDiskTest, ASaveOnAFullDiskFailsAndTheNextSucceedsOnceSpaceReturns) {
  ASSERT_TRUE(repo_->save_workspace(document("before", kMiB)));
  disk_.fill();
  EXPECT_FALSE(repo_->save_workspace(document("refused", kMiB)));
  EXPECT_EQ(stored_tag(*repo_), "before");
  disk_.free_space();
  auto saved = repo_->save_workspace(document("after", kMiB));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(stored_tag(*repo_), "after");
  expect_intact();
}

// Without the capability to override file modes, so that root, too, is refused a read-only
// file. Capabilities belong to the thread; the destructor gives them back.
class FileModesApply {
 public:
  FileModesApply() {
    ::syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct reduced[2];
    std::memcpy(reduced, saved_, sizeof reduced);
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ::syscall(SYS_capset, &header_, reduced);
  }
  ~FileModesApply() { ::syscall(SYS_capset, &header_, saved_); }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

class ReadOnlyDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Repository::open(data_, dir_.path() / "config");
    ASSERT_TRUE(opened) << opened.error().display();
    ASSERT_TRUE((*opened)->save_workspace(document("before", 64 * 1024)));
    db_ = (*opened)->database_path();
  }
  std::shared_ptr<Repository> open_repository() {
    auto opened = Repository::open(data_, dir_.path() / "config");
    EXPECT_TRUE(opened) << opened.error().display();
    return opened ? *opened : nullptr;
  }

  TempDir dir_;
  std::filesystem::path data_ = dir_.path() / "data";
  std::filesystem::path db_;
  FileModesApply modes_;
};

TEST_F(ReadOnlyDatabaseTest, SavesFailWhileReadOnlyAndSucceedOnceWritableWithoutARestart) {
  std::filesystem::permissions(db_, std::filesystem::perms::owner_read);
  auto repo = open_repository();
  ASSERT_TRUE(repo);
  EXPECT_EQ(stored_tag(*repo), "before");
  EXPECT_FALSE(repo->save_workspace(document("refused", 64 * 1024)));
  EXPECT_EQ(stored_tag(*repo), "before");

  std::filesystem::permissions(
      db_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto saved = repo->save_workspace(document("after", 64 * 1024));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(stored_tag(*repo), "after");
}

TEST_F(ReadOnlyDatabaseTest, TheNextStartAfterAReadOnlyEpisodeSaves) {
  std::filesystem::permissions(db_, std::filesystem::perms::owner_read);
  auto repo = open_repository();
  ASSERT_TRUE(repo);
  EXPECT_FALSE(repo->save_workspace(document("refused", 64 * 1024)));
  repo.reset();

  std::filesystem::permissions(
      db_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  repo = open_repository();
  ASSERT_TRUE(repo);
  auto saved = repo->save_workspace(document("after", 64 * 1024));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(stored_tag(*repo), "after");
  RawDb raw(db_);
  EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace zemta::storage
