// Runs against the real Secret Service: start the tests inside scripts/with-keyring.sh. Without a
// reachable store every test here fails (the store answers `Io`), it never skips.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "storage/repository.hpp"
#include "test_support.hpp"

namespace zemta::storage {
namespace {

using nlohmann::json;
using platform::kAppIdentifier;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Asks the credential store directly, going around Repository, so a test can tell a value that is
// really in the store from one that was answered out of the legacy file. A failed lookup marks the
// test as failed before it returns nullopt; otherwise a broken store would pass for an absent name
// in checks that expect nothing there.
std::optional<std::string> in_store(const std::string& name) {
  auto found = platform::system_credential_store()->find(kAppIdentifier, name);
  if (!found) ADD_FAILURE() << "credential store: " << found.error().display();
  return found ? *found : std::nullopt;
}

// Each test gets its own data and config folders, but the credential store is shared with other
// tests and earlier runs. Isolation there rests on unique names and on removing them again in
// TearDown.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Repository::open(tmp_.path() / "data", tmp_.path() / "config");
    // A failed assertion here keeps the test body from running, so the bodies may use repo_
    // without checking it.
    ASSERT_TRUE(opened.has_value()) << opened.error().diagnostic();
    repo_ = *opened;
  }
  void TearDown() override {
    // This runs even when the body stopped at a failed assertion. Results are dropped because many
    // of these names were never stored or are already removed.
    for (const auto& name : used_) {
      (void)platform::system_credential_store()->remove(kAppIdentifier, name);
    }
  }
  // A name no other test or earlier run uses; removed from the store afterwards.
  std::string name(const std::string& base) {
    // The counter is static because the fixture is built anew for each test, and the process id
    // keeps parallel runs apart. In process 4711 the first call with "conn" gives "conn_4711_1".
    static std::atomic<int> counter{0};
    std::string unique = base + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    used_.insert(unique);
    return unique;
  }
  std::filesystem::path legacy() const { return tmp_.path() / "config" / "credentials.json"; }

  // Declared before repo_ so that it is destroyed after it: the folder outlives the fixture's hold
  // on the repository.
  TempDir tmp_;
  std::shared_ptr<Repository> repo_;
  std::set<std::string> used_;
};

TEST_F(CredentialsTest, SetGetAndRemoveWithoutALegacyFile) {
  const std::string key = name("conn");
  // Two layers are checked: the call itself succeeds, and the optional inside it is empty. An
  // absent name is an answer, not an error.
  auto none = repo_->secret(key);
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_FALSE(none->has_value());

  // Stored byte for byte: blanks, non-ASCII and an embedded NUL all survive.
  for (const std::string& value : {std::string("sk-live-123"), std::string("  "),
                                   std::string("密钥 \t\n"), std::string("a\0b", 3)}) {
    // The key stays the same for all values, so each pass after the first also covers replacing an
    // existing entry.
    ASSERT_TRUE(repo_->set_secret(key, value).has_value());
    EXPECT_EQ(*repo_->secret(key), value);
    EXPECT_EQ(in_store(key), value);
  }
  EXPECT_FALSE(std::filesystem::exists(legacy()));

  // Setting an empty value removes the entry, so reading it back gives no value rather than an
  // empty string.
  ASSERT_TRUE(repo_->set_secret(key, "").has_value());
  EXPECT_FALSE(repo_->secret(key)->has_value());
  EXPECT_FALSE(in_store(key).has_value());
  // Removing an absent entry is fine.
  EXPECT_TRUE(repo_->set_secret(key, "").has_value());
}

TEST_F(CredentialsTest, LengthIsCountedInBytesAndBadNamesAreRefused) {
  const std::string key = name("len");
  struct Case {
    std::string value;
    bool ok;
  };
  // This tells a byte limit from a character limit only while kMaxSecretBytes lies between 6,000
  // and 17,999. Keep that in mind when changing the constant.
  std::string chinese;
  for (int i = 0; i < 6000; ++i) chinese += "钥";  // 6,000 characters, 18,000 bytes
  const std::vector<Case> cases = {
      {std::string(kMaxSecretBytes, 'k'), true},
      {std::string(kMaxSecretBytes + 1, 'k'), false},
      {chinese, false},
  };
  for (const Case& c : cases) {
    auto set = repo_->set_secret(key, c.value);
    EXPECT_EQ(set.has_value(), c.ok) << c.value.size();
    if (!c.ok && !set) {
      EXPECT_EQ(set.error(), AppError::invalid("凭据长度无效"));
    }
  }
  // The accepted value came first in the table, so finding it here shows that the two refused
  // calls left the stored secret as it was.
  EXPECT_EQ(in_store(key), std::string(kMaxSecretBytes, 'k'));

  for (const char* bad : {"", "a.b", "../x", "名字"}) {
    EXPECT_EQ(repo_->secret(bad).error(), AppError::invalid("资源标识无效")) << bad;
    EXPECT_EQ(repo_->set_secret(bad, "v").error(), AppError::invalid("资源标识无效")) << bad;
  }
}

TEST_F(CredentialsTest, LegacyFileIsReadAndLosesEachNameAsItIsSet) {
  const std::string a = name("a"), b = name("b"), c = name("c");
  // Written unsorted and not pretty; a rewrite sorts and pretty-prints it.
  write_text(legacy(), "{\"" + c + "\":\"C\\u0001\\\"q\\\"\",\"" + a + "\":\"old-a\",\"" + b +
                           "\":\"B 密\"}");

  // The store does not hold this name yet, so the answer comes from the legacy file.
  EXPECT_EQ(*repo_->secret(a), "old-a");
  ASSERT_TRUE(repo_->set_secret(a, "new-a").has_value());
  EXPECT_EQ(*repo_->secret(a), "new-a");
  EXPECT_EQ(in_store(a), "new-a");
  // Only the name just set has left the file. The other two keep their values through the rewrite:
  // the control character stays escaped and the non-ASCII text stays as plain UTF-8.
  EXPECT_EQ(read_text(legacy()),
            "{\n  \"" + b + "\": \"B 密\",\n  \"" + c + "\": \"C\\u0001\\\"q\\\"\"\n}");
  EXPECT_EQ(testing::mode_of(legacy()), 0600u);

  // Removing a name that only the file holds removes it from the file.
  ASSERT_TRUE(repo_->set_secret(c, "").has_value());
  EXPECT_FALSE(repo_->secret(c)->has_value());
  ASSERT_TRUE(repo_->set_secret(b, "").has_value());
  EXPECT_FALSE(repo_->secret(b)->has_value());
  // Once its last name is gone the file stays behind as an empty object; it is not deleted.
  EXPECT_EQ(read_text(legacy()), "{}");

  // A name the file does not hold leaves the file untouched.
  const auto before = std::filesystem::last_write_time(legacy());
  // Comparing the write time as well as the text catches a needless rewrite that would produce the
  // same "{}".
  ASSERT_TRUE(repo_->set_secret(name("d"), "v").has_value());
  EXPECT_EQ(std::filesystem::last_write_time(legacy()), before);
  EXPECT_EQ(read_text(legacy()), "{}");
}

TEST_F(CredentialsTest, NonStringLegacyValueCountsAsAbsentAndSurvivesRewrites) {
  const std::string numeric = name("num"), other = name("other");
  write_text(legacy(), "{\"" + numeric + "\": 42, \"" + other + "\": \"x\"}");
  EXPECT_FALSE(repo_->secret(numeric)->has_value());
  ASSERT_TRUE(repo_->set_secret(other, "").has_value());
  EXPECT_EQ(read_text(legacy()), "{\n  \"" + numeric + "\": 42\n}");

  // The store wins over the file once it holds the name.
  ASSERT_TRUE(platform::system_credential_store()->add_or_replace(kAppIdentifier, numeric, "s"));
  EXPECT_EQ(*repo_->secret(numeric), "s");
}

TEST_F(CredentialsTest, MalformedLegacyFileIsNeverOverwritten) {
  const std::string held = name("held"), fresh = name("fresh");
  // Has to happen while there is no legacy file, since a set fails once the file is malformed.
  ASSERT_TRUE(repo_->set_secret(held, "in-store").has_value());
  // The first text is valid JSON with an array where an object is needed, the second is cut off.
  // Both must give the same kind of error.
  for (const std::string& content : {std::string("[\"" + fresh + "\"]"), std::string("{\"x\":")}) {
    write_text(legacy(), content);
    auto set = repo_->set_secret(fresh, "value");
    ASSERT_FALSE(set.has_value()) << content;
    EXPECT_EQ(set.error().kind(), AppError::Kind::Json) << content;
    EXPECT_FALSE(in_store(fresh).has_value()) << "store touched for " << content;
    EXPECT_EQ(read_text(legacy()), content);

    // The store has no such name, so the lookup goes on to the file and reports its error instead
    // of claiming that the secret is absent.
    auto missing = repo_->secret(fresh);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), AppError::Kind::Json);
    // A name the store holds is answered without reading the file.
    EXPECT_EQ(*repo_->secret(held), "in-store");
  }
}

TEST_F(CredentialsTest, HostileLegacyFilesAreRefusedUnreadAndLeftAsTheyAre) {
  namespace fs = std::filesystem;
  const std::string fresh = name("fresh");
  // The brackets balance, so this is well-formed JSON and only its depth can get it refused.
  const std::string deep = std::string(20'000, '[') + std::string(20'000, ']');
  struct Case {
    const char* what;
    std::function<void()> arrange;
    AppError::Kind kind;
  };
  // The oversized file is "{}" plus kMaxSecretsFileBytes - 1 blanks, exactly one byte over the
  // cap. Trailing blanks are valid JSON, so nothing but the size can cause the refusal.
  const Case cases[] = {
      // Would be read until memory runs out.
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", legacy()); },
       AppError::Kind::Io},
      // Would block the open forever.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(legacy().c_str(), 0600), 0); }, AppError::Kind::Io},
      {"a folder", [&] { fs::create_directory(legacy()); }, AppError::Kind::Io},
      {"a file over the size cap",
       [&] { write_text(legacy(), "{}" + std::string(kMaxSecretsFileBytes - 1, ' ')); },
       AppError::Kind::Io},
      // Would be rewritten pretty-printed as hundreds of megabytes.
      {"a file nested 20,000 deep", [&] { write_text(legacy(), "{\"x\":" + deep + "}"); },
       AppError::Kind::Json},
  };
  for (const auto& c : cases) {
    // Deletes a link itself, not its target, and does nothing when the path is missing, as on the
    // first pass.
    fs::remove_all(legacy());
    c.arrange();
    // Looks at the link rather than what it points to. Content is read for regular files only,
    // because reading the FIFO or the link to /dev/zero here would hang the test itself.
    const auto status = fs::symlink_status(legacy());
    const std::string content = fs::is_regular_file(status) ? read_text(legacy()) : "";

    auto found = repo_->secret(fresh);
    ASSERT_FALSE(found.has_value()) << c.what;
    EXPECT_EQ(found.error().kind(), c.kind) << c.what << ": " << found.error().display();
    auto set = repo_->set_secret(fresh, "value");
    ASSERT_FALSE(set.has_value()) << c.what;
    EXPECT_EQ(set.error().kind(), c.kind) << c.what;

    EXPECT_FALSE(in_store(fresh).has_value()) << "store touched for " << c.what;
    EXPECT_EQ(fs::symlink_status(legacy()).type(), status.type()) << c.what;
    if (fs::is_regular_file(status)) {
      EXPECT_EQ(read_text(legacy()), content) << c.what;
    }
  }
  fs::remove_all(legacy());
}

// Every set rewrites the one shared file. If two threads both read it with names 1 and 2 inside,
// one would write it back without 1 and the other without 2, and the later write would bring a
// removed name back.
TEST_F(CredentialsTest, ConcurrentSetsNeverLoseALegacyRemoval) {
  std::vector<std::string> names;
  json file = json::object();
  for (int i = 0; i < 12; ++i) {
    names.push_back(name("par"));
    file[names.back()] = "legacy";
  }
  write_text(legacy(), file.dump());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const auto& n : names) {
    threads.emplace_back([&, n] {
      if (!repo_->set_secret(n, "new-" + n)) ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // One removal lost among the twelve would leave its name here.
  EXPECT_EQ(read_text(legacy()), "{}");
  for (const auto& n : names) EXPECT_EQ(*repo_->secret(n), "new-" + n);
}

// A store that dies half-way through a call, as an allocation failure would.
class ThrowingStore final : public platform::CredentialStore {
 public:
  Result<std::optional<std::string>> find(std::string_view, std::string_view) override {
    throw std::runtime_error("store died");
  }
  Result<void> add_or_replace(std::string_view, std::string_view, std::string_view) override {
    throw std::runtime_error("store died");
  }
  Result<void> remove(std::string_view, std::string_view) override { return {}; }
};

TEST_F(CredentialsTest, SectionDyingHalfWayPoisonsTheCredentialsLockOnly) {
  // A second repository over the same folders, given the throwing store in place of the system
  // one.
  auto opened = Repository::open(tmp_.path() / "data", tmp_.path() / "config",
                                 std::make_shared<ThrowingStore>());
  ASSERT_TRUE(opened.has_value());
  auto repo = *opened;
  // The exception reaches the caller. The next call no longer throws but answers `poisoned`, so it
  // was turned away before reaching the store.
  EXPECT_THROW((void)repo->secret("feishu"), std::runtime_error);
  EXPECT_EQ(repo->secret("feishu").error(), AppError::poisoned());
  EXPECT_EQ(repo->set_secret("feishu", "x").error().display(), "内部状态不可用，请重启应用");
  // The checks before the lock still answer, and the database lock is unaffected.
  EXPECT_EQ(repo->set_secret("feishu", std::string(kMaxSecretBytes + 1, 'x')).error(),
            AppError::invalid("凭据长度无效"));
  EXPECT_TRUE(repo->save_workspace(json::object()).has_value());
}

// Without a reachable store every call is `Io` with the store's own description, and the
// legacy file is not rewritten. Run in a fresh process so that no bus connection is cached.
TEST_F(CredentialsTest, UnreachableStoreFailsWithItsOwnDescription) {
  // This style starts the test program again and runs this test from its beginning up to the
  // EXPECT_EXIT, so the setup above it runs in the child too. The changed bus address stays in the
  // child, which hands its verdict back through the exit code and stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  write_text(legacy(), R"({"feishu": "legacy"})");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zemta-bus", 1);
        auto found = platform::system_credential_store()->find(kAppIdentifier, "feishu");
        auto set = repo_->set_secret("feishu", "new");
        const bool ok = !found && found.error().kind() == AppError::Kind::Io &&
                        found.error().detail().size() > 0 && !set &&
                        set.error().kind() == AppError::Kind::Io &&
                        set.error().display().starts_with("本地数据读写失败：");
        std::fprintf(stderr, "store said: %s\n",
                     found ? "(found)" : found.error().display().c_str());
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "store said: 本地数据读写失败：.+");
  EXPECT_EQ(read_text(legacy()), R"({"feishu": "legacy"})");
}

}  // namespace
}  // namespace zemta::storage
