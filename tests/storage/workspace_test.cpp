/*
 * Opens a repository on temporary data and config folders and saves and loads its one workspace
 * document. Most checks act through the repository and then look from outside: a second raw SQLite
 * connection reads or alters the same database file, and mode checks read the permission bits.
 * State passes between opens only through the files of one fixture, so a test can stage an old,
 * damaged or foreign install before opening it.
 */
#include <sys/stat.h>

#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/repository.hpp"
#include "test_support.hpp"
#include "text/json_depth.hpp"

namespace zemta::storage {
namespace {

using nlohmann::json;
using testing::mode_of;
using testing::RawDb;
using testing::TempDir;

class WorkspaceTest : public ::testing::Test {
 protected:
  // Nothing in the fixture creates these nested folders, so open has to make the missing parents
  // as well.
  std::filesystem::path data() const { return tmp_.path() / "share" / "app.zemta.workbench"; }
  std::filesystem::path config() const { return tmp_.path() / "config" / "app.zemta.workbench"; }
  std::filesystem::path db_file() const { return data() / "workspace.sqlite3"; }

  // ADD_FAILURE records the diagnostic but does not leave the function, so a failed open comes
  // back as null. Callers assert on the pointer before they use it.
  std::shared_ptr<Repository> open_ok() {
    auto repo = Repository::open(data(), config());
    if (!repo) ADD_FAILURE() << repo.error().diagnostic();
    return repo ? *repo : nullptr;
  }
  // A database file arranged before the first open.
  RawDb prepared_db() {
    // SQLite creates a missing database file but not its folder, and open has not run yet to make
    // it.
    std::filesystem::create_directories(data());
    return RawDb(db_file());
  }

  TempDir tmp_;
};

TEST_F(WorkspaceTest, FirstStartCreatesEverythingAndSecondStartKeepsIt) {
  auto repo = open_ok();
  ASSERT_TRUE(repo);
  EXPECT_EQ(mode_of(config()), 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(data() / "pdf"));
  {
    RawDb raw(db_file());
    // A fresh file gets schema version 1 and an empty table; the row itself appears only with the
    // first save.
    EXPECT_EQ(raw.one("PRAGMA user_version"), "1");
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw.one("SELECT count(*) FROM workspace"), "0");
  }
  // The result has two layers: the outer one fails on an error, the inner one is empty when no row
  // is stored. A new workspace is therefore a success holding nothing.
  auto empty = repo->load_workspace();
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());

  const json doc = {{"projects", json::array({{{"title", "季度汇报"}}})},
                    {"sessions", json::array()}};
  ASSERT_TRUE(repo->save_workspace(doc).has_value());
  // Lets go of the first repository before the second open, so the document has to come from the
  // file.
  repo.reset();

  auto again = open_ok();
  ASSERT_TRUE(again);
  auto loaded = again->load_workspace();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, doc);
  RawDb raw(db_file());
  EXPECT_EQ(raw.one("PRAGMA user_version"), "1");
  EXPECT_EQ(raw.one("SELECT count(*) FROM workspace"), "1");
}

TEST_F(WorkspaceTest, ExistingConfigFolderIsMadeOwnerOnlyOnEveryStart) {
  std::filesystem::create_directories(config());
  std::filesystem::permissions(config(), std::filesystem::perms(0755));
  ASSERT_TRUE(open_ok());
  EXPECT_EQ(mode_of(config()), 0700u);
  // Loosened again after a successful open, so the tightening cannot depend on the folder being
  // new or on the first start.
  std::filesystem::permissions(config(), std::filesystem::perms(0777));
  ASSERT_TRUE(open_ok());
  EXPECT_EQ(mode_of(config()), 0700u);
}

// The umask of a usual desktop session, for the duration of a test.
class Umask {
 public:
  // umask returns the previous mask, which the destructor puts back. The mask belongs to the whole
  // process, so without that it would leak into later tests.
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST_F(WorkspaceTest, DataFolderAndEverythingInItAreOwnerOnly) {
  // Under 022 a plainly created file gets 0644 and a folder 0755, so the 0600 and 0700 checks pass
  // only if the modes are narrowed explicitly.
  Umask umask(022);
  const auto wal = [&] { return std::filesystem::path(db_file().string() + "-wal"); };
  const auto shm = [&] { return std::filesystem::path(db_file().string() + "-shm"); };
  const auto pdf_bytes = std::span(reinterpret_cast<const std::uint8_t*>("%PDF-1.7"), 8);
  // Takes the list by value so that the fixed paths can be added to the caller's own. SQLite
  // normally removes the -wal and -shm files when the last connection closes, so this must run
  // while one is still open.
  const auto expect_owner_only = [&](std::vector<std::filesystem::path> files) {
    for (const auto& folder : {data(), data() / "pdf"}) EXPECT_EQ(mode_of(folder), 0700u) << folder;
    for (auto file : {db_file(), wal(), shm(), data() / "pdf" / "deck.pdf"}) files.push_back(file);
    for (const auto& file : files) EXPECT_EQ(mode_of(file), 0600u) << file;
  };

  // A fresh install: the database and its side files are never readable by others.
  {
    auto repo = open_ok();
    ASSERT_TRUE(repo);
    ASSERT_TRUE(repo->put_pdf("deck", pdf_bytes));
    // Named by the stored document, the PDF is kept when the folder is opened again.
    ASSERT_TRUE(repo->save_workspace(json{{"a", 1}, {"pdfAssetId", "deck"}}));
    expect_owner_only({});
  }

  // An install left open by an earlier version, its log held open by another connection.
  std::filesystem::permissions(data(), std::filesystem::perms(0755));
  std::filesystem::permissions(data() / "pdf", std::filesystem::perms(0755));
  std::filesystem::permissions(db_file(), std::filesystem::perms(0644));
  std::filesystem::permissions(data() / "pdf" / "deck.pdf", std::filesystem::perms(0644));
  testing::write_text(config() / "credentials.json", "{}");
  std::filesystem::permissions(config() / "credentials.json", std::filesystem::perms(0664));
  // SQLite gives a new log the mode of its database file, so this connection has to come after the
  // database was set to 0644. The update then writes to the log, which makes it exist with the
  // loose mode asserted below.
  RawDb other(db_file());
  other.exec("UPDATE workspace SET body = '{\"b\":2}'");
  ASSERT_EQ(mode_of(wal()), 0644u);

  // The repository is a temporary, gone at the end of this statement; the other connection keeps
  // the side files in place for the mode checks.
  ASSERT_TRUE(open_ok());
  expect_owner_only({config() / "credentials.json"});
}

TEST_F(WorkspaceTest, UnusableFoldersFailWithIo) {
  struct Case {
    const char* blocked;  // a regular file stands where this folder must go
  };
  // The first case blocks a parent of the data folder, the second a parent of the config folder.
  // Each round has its own temporary root, so one obstacle cannot cause the other's failure.
  for (const Case& c : {Case{"share"}, Case{"config"}}) {
    TempDir tmp;
    testing::write_text(tmp.path() / c.blocked, "not a folder");
    auto repo = Repository::open(tmp.path() / "share" / "d", tmp.path() / "config" / "c");
    ASSERT_FALSE(repo.has_value()) << c.blocked;
    EXPECT_EQ(repo.error().kind(), AppError::Kind::Io) << c.blocked;
    EXPECT_TRUE(repo.error().display().starts_with("本地数据读写失败：")) << c.blocked;
  }
}

TEST_F(WorkspaceTest, NewerVersionIsRefusedAndLeftUntouched) {
  {
    // The connection closes with this block, so the arranged version and row are complete before
    // open looks at them.
    RawDb raw = prepared_db();
    raw.exec(
        "CREATE TABLE workspace (id INTEGER PRIMARY KEY, body TEXT); "
        "INSERT INTO workspace VALUES (1, '{\"future\":true}'); PRAGMA user_version=2;");
  }
  auto repo = Repository::open(data(), config());
  ASSERT_FALSE(repo.has_value());
  EXPECT_EQ(repo.error(), AppError::invalid("此工作空间由较新版本创建，请更新应用后打开"));
  // Reading back through a raw connection shows that the refusal came before any change to the
  // version or the row.
  RawDb raw(db_file());
  EXPECT_EQ(raw.one("PRAGMA user_version"), "2");
  EXPECT_EQ(raw.rows("SELECT id, body FROM workspace"),
            std::vector<std::string>{"1|{\"future\":true}"});
}

// Zero means a file still to be set up and gets version 1, a version above 1 is refused, and a
// negative one is opened as it is: no version written and no table created.
TEST_F(WorkspaceTest, NegativeVersionIsOpenedWithoutChange) {
  prepared_db().exec("PRAGMA user_version=-3;");
  ASSERT_TRUE(open_ok());
  RawDb raw(db_file());
  EXPECT_EQ(raw.one("PRAGMA user_version"), "-3");
  EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name='workspace'"), "0");
}

TEST_F(WorkspaceTest, VersionZeroKeepsAnExistingTableAndItsRow) {
  // Tables made elsewhere: the row with id 1 is loaded whatever the table's shape or encoding.
  const std::vector<std::string> setups = {
      "CREATE TABLE workspace (id INTEGER PRIMARY KEY CHECK(id = 1), body TEXT NOT NULL); "
      "INSERT INTO workspace VALUES (1, '{\"kept\":\"保留\"}');",
      "CREATE TABLE workspace (id INTEGER, body TEXT); "
      "INSERT INTO workspace VALUES (2, '{\"other\":2}'), (1, '{\"kept\":\"保留\"}');",
      "CREATE TABLE workspace (id INTEGER PRIMARY KEY, body TEXT) WITHOUT ROWID; "
      "INSERT INTO workspace VALUES (1, '{\"kept\":\"保留\"}');",
      "PRAGMA encoding='UTF-16le'; CREATE TABLE workspace (id INTEGER PRIMARY KEY, body TEXT); "
      "INSERT INTO workspace VALUES (1, '{\"kept\":\"保留\"}');",
  };
  for (const std::string& setup : setups) {
    std::filesystem::remove_all(data());
    prepared_db().exec(setup);
    auto repo = open_ok();
    ASSERT_TRUE(repo) << setup;
    // The version moves from 0 to 1 even though the table was already there, so setup has to
    // tolerate an existing table.
    EXPECT_EQ(RawDb(db_file()).one("PRAGMA user_version"), "1") << setup;
    // The second setup inserts id 2 ahead of id 1, so loading whichever row was stored first would
    // give the wrong document.
    auto loaded = repo->load_workspace();
    ASSERT_TRUE(loaded.has_value()) << setup << ": " << loaded.error().display();
    ASSERT_TRUE(loaded->has_value()) << setup;
    EXPECT_EQ(**loaded, json({{"kept", "保留"}})) << setup;
  }
}

TEST_F(WorkspaceTest, ForeignFileInTheDatabasesPlaceFailsWithDatabase) {
  std::filesystem::create_directories(data());
  // The content has to be non-empty, because SQLite takes an empty file for a new database. These
  // bytes lack the SQLite header, so the file is rejected.
  const std::string junk(4096, 'x');
  testing::write_text(db_file(), junk);
  auto repo = Repository::open(data(), config());
  ASSERT_FALSE(repo.has_value());
  EXPECT_EQ(repo.error().kind(), AppError::Kind::Database);
  EXPECT_TRUE(repo.error().display().starts_with("数据库操作失败：")) << repo.error().display();
  // The foreign file must survive byte for byte; a failed open may not truncate or replace it.
  EXPECT_EQ(testing::read_text(db_file()), junk);
}

TEST_F(WorkspaceTest, RefusedSavesLeaveTheStoredDocumentAsItWas) {
  auto repo = open_ok();
  ASSERT_TRUE(repo);
  const json stored = {{"projects", json::array()}};
  ASSERT_TRUE(repo->save_workspace(stored).has_value());

  // An array, a string, a number, a boolean and null, which is what json() holds. The array shows
  // that being a container is not enough.
  for (const json& not_object : {json::array({1}), json("text"), json(3), json(true), json()}) {
    auto saved = repo->save_workspace(not_object);
    ASSERT_FALSE(saved.has_value()) << not_object.dump();
    EXPECT_EQ(saved.error(), AppError::invalid("工作空间必须为对象"));
  }
  // Text that cannot be written as JSON (invalid UTF-8) is a JSON failure.
  auto broken = repo->save_workspace(json{{"title", std::string("\xff\xfe")}});
  // The byte 0xff never occurs in UTF-8, so the json library throws when it writes the text. The
  // save has to turn that into a returned error.
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), AppError::Kind::Json);

  EXPECT_EQ(**repo->load_workspace(), stored);
}

// The top-level object holding `arrays` nested arrays: `{"seq":0,"x":[[…]]}`.
std::string nested(std::size_t arrays) {
  // With arrays = 2 this gives {"seq":0,"x":[[]]}, which is three levels deep because the object
  // counts as one.
  return R"({"seq":0,"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

TEST_F(WorkspaceTest, DocumentsNestedTooDeepAreRefusedOnSaveAndLoad) {
  auto repo = open_ok();
  ASSERT_TRUE(repo);
  const json stored = {{"seq", 1}};
  ASSERT_TRUE(repo->save_workspace(stored).has_value());

  // Deep enough to overflow a recursive serialiser; refused before anything touches it.
  for (std::size_t arrays : {text::kMaxJsonDepth, std::size_t{100'000}}) {
    auto saved = repo->save_workspace(json::parse(nested(arrays)));
    ASSERT_FALSE(saved.has_value()) << arrays;
    EXPECT_EQ(saved.error().kind(), AppError::Kind::Json) << arrays;
  }
  EXPECT_EQ(**repo->load_workspace(), stored);

  // The deepest document accepted: the object and one array fewer than the limit.
  const json deepest = json::parse(nested(text::kMaxJsonDepth - 1));
  ASSERT_TRUE(repo->save_workspace(deepest).has_value());
  EXPECT_EQ(**repo->load_workspace(), deepest);

  // A stored body too deep is a load failure (the page's fallback), not a crash.
  RawDb raw(db_file());
  // Writing through the raw connection goes around the depth check in save, so load needs a check
  // of its own.
  raw.exec("UPDATE workspace SET body='" + nested(100'000) + "' WHERE id=1");
  auto loaded = repo->load_workspace();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), AppError::Kind::Json);
}

TEST_F(WorkspaceTest, BodyIsCompactWithKeysSortedByBytesAtEveryDepth) {
  auto repo = open_ok();
  ASSERT_TRUE(repo);
  const json doc = json::parse(
      R"({"中": 1, "z": {"y": [ {"d": 1, "c": 2} ], "x": null}, "é": "文", "Z": true})");
  ASSERT_TRUE(repo->save_workspace(doc).has_value());
  // The order follows the UTF-8 bytes: Z is 0x5A, z is 0x7A, é starts with 0xC3 and 中 with 0xE4.
  // The inner keys are sorted too, and non-ASCII text is stored unescaped.
  EXPECT_EQ(RawDb(db_file()).one("SELECT body FROM workspace WHERE id=1"),
            R"({"Z":true,"z":{"x":null,"y":[{"c":2,"d":1}]},"é":"文","中":1})");
  EXPECT_EQ(**repo->load_workspace(), doc);
}

TEST_F(WorkspaceTest, SizeLimitCountsBytesNotCharacters) {
  auto repo = open_ok();
  ASSERT_TRUE(repo);
  ASSERT_TRUE(repo->save_workspace(json{{"before", 1}}).has_value());
  // {"a":"…"} has 8 bytes around the text; Chinese characters are 3 bytes each.
  auto doc_of = [](std::size_t chinese, std::size_t ascii) {
    std::string text;
    text.reserve(chinese * 3 + ascii);
    for (std::size_t i = 0; i < chinese; ++i) text += "汉";
    text.append(ascii, 'x');
    return json{{"a", std::move(text)}};
  };
  // Three-byte characters fill the room as far as they go and the remainder is made up with x. If
  // room were 10, three characters and one x would fill it exactly, and a second x would be one
  // byte too many.
  const std::size_t room = kMaxWorkspaceBytes - 8;

  auto over_by_one = repo->save_workspace(doc_of(room / 3, room % 3 + 1));
  ASSERT_FALSE(over_by_one.has_value());
  EXPECT_EQ(over_by_one.error(), AppError::invalid("工作空间过大，请清理历史记录"));
  // A third as many characters as the limit, but more bytes.
  auto chinese_over = repo->save_workspace(doc_of(room / 3 + 1, 0));
  ASSERT_FALSE(chinese_over.has_value());
  EXPECT_EQ(chinese_over.error(), AppError::invalid("工作空间过大，请清理历史记录"));
  EXPECT_EQ(**repo->load_workspace(), json({{"before", 1}}));

  const json exact = doc_of(room / 3, room % 3);
  ASSERT_TRUE(repo->save_workspace(exact).has_value());
  // length() counts characters for text and bytes for a blob, so the cast is what makes this a
  // byte count.
  EXPECT_EQ(RawDb(db_file()).one("SELECT length(CAST(body AS BLOB)) FROM workspace"),
            std::to_string(kMaxWorkspaceBytes));
  EXPECT_EQ(**repo->load_workspace(), exact);
}

TEST_F(WorkspaceTest, ManySavesKeepExactlyOneRow) {
  auto repo = open_ok();
  ASSERT_TRUE(repo);
  // Each save has to replace the row with id 1; the counter runs from 0 to 24, so only 24 may
  // remain.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(repo->save_workspace(json{{"n", i}}).has_value());
  EXPECT_EQ(RawDb(db_file()).rows("SELECT id, body FROM workspace"),
            std::vector<std::string>{"1|{\"n\":24}"});
}

TEST_F(WorkspaceTest, CorruptedBodyFailsToLoadUntilTheNextSave) {
  auto repo = open_ok();
  ASSERT_TRUE(repo);
  ASSERT_TRUE(repo->save_workspace(json{{"a", 1}}).has_value());
  RawDb raw(db_file());

  // The closing brace is left out, so the column still holds text but the text no longer parses.
  raw.exec("UPDATE workspace SET body='{\"a\": 1' WHERE id=1");
  auto broken = repo->load_workspace();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), AppError::Kind::Json);
  EXPECT_TRUE(broken.error().display().starts_with("配置格式无效：")) << broken.error().display();

  raw.exec("UPDATE workspace SET body=x'7b7d' WHERE id=1");  // a blob, not text
  // The blob holds the bytes of {}, which would parse as text. The failure therefore comes from
  // the column's type and is reported as a database error, not a JSON one.
  auto blob = repo->load_workspace();
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(blob.error().kind(), AppError::Kind::Database);

  // A save must not depend on reading the old body, or a damaged row could never be replaced.
  ASSERT_TRUE(repo->save_workspace(json{{"b", 2}}).has_value());
  EXPECT_EQ(**repo->load_workspace(), json({{"b", 2}}));
}

TEST_F(WorkspaceTest, SaveWaitsForAnotherConnectionsWriteLock) {
  auto repo = open_ok();
  ASSERT_TRUE(repo);
  RawDb other(db_file());
  // BEGIN IMMEDIATE takes the write lock at once. The save below starts while it is held and can
  // succeed only by waiting for the commit about 300 ms later.
  other.exec("BEGIN IMMEDIATE; INSERT INTO workspace VALUES (1, '{\"other\":1}');");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  auto saved = repo->save_workspace(json{{"mine", 1}});
  // Joined before the assertion, because a failing ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  release.join();
  ASSERT_TRUE(saved.has_value()) << saved.error().diagnostic();
  EXPECT_EQ(**repo->load_workspace(), json({{"mine", 1}}));
}

TEST_F(WorkspaceTest, ConcurrentSavesAndLoadsSeeWholeDocuments) {
  auto repo = open_ok();
  ASSERT_TRUE(repo);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int writer = 0; writer < 4; ++writer) {
    threads.emplace_back([&, writer] {
      for (int n = 0; n < 30; ++n) {
        // Length and letter both follow from the other fields: writer 2 at n = 5 stores 1005 times
        // c. A document mixed from two saves would not match itself.
        const std::string payload(1000 + n, static_cast<char>('a' + writer));
        if (!repo->save_workspace(json{{"writer", writer}, {"n", n}, {"payload", payload}})) ++bad;
        auto loaded = repo->load_workspace();
        if (!loaded || !*loaded) {
          ++bad;
          continue;
        }
        // Another writer may have saved in between, so the document is checked against its own
        // fields and not against what this thread just stored.
        const json& doc = **loaded;
        const int w = doc.at("writer").get<int>();
        if (doc.at("payload") != std::string(1000 + doc.at("n").get<int>(), 'a' + w)) ++bad;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(RawDb(db_file()).one("SELECT count(*) FROM workspace"), "1");
}

}  // namespace
}  // namespace zemta::storage
