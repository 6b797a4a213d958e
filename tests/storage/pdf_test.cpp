#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/repository.hpp"
#include "test_support.hpp"

namespace zemta::storage {
namespace {

using testing::names_in;
using testing::TempDir;

std::vector<std::uint8_t> bytes_of(std::string_view text, std::size_t size = 0) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  if (size > bytes.size()) bytes.resize(size, 'x');
  return bytes;
}

class PdfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Repository::open(tmp_.path() / "data", tmp_.path() / "config");
    ASSERT_TRUE(opened.has_value()) << opened.error().diagnostic();
    repo_ = *opened;
  }
  std::filesystem::path pdf_dir() const { return tmp_.path() / "data" / "pdf"; }

  // An unnamed file in the PDF folder holding `bytes`, as the shell spools a staged argument.
  int unnamed_copy(const std::vector<std::uint8_t>& bytes) const {
    int fd = ::open(pdf_dir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
  }

  TempDir tmp_;
  std::shared_ptr<Repository> repo_;
};

TEST_F(PdfTest, StoresReplacesAndReadsBackTheExactBytes) {
  const std::string id = "3f2b8c1e-0d4a-4f6b-9a7e-2c5d8e1f0a9b";
  auto first = bytes_of("%PDF-1.7\n\0\xff binary", 20);
  ASSERT_TRUE(repo_->put_pdf(id, first).has_value());
  EXPECT_EQ(*repo_->get_pdf(id), first);
  EXPECT_EQ(testing::mode_of(pdf_dir() / (id + ".pdf")), 0600u);

  auto second = bytes_of("%PDF-");
  ASSERT_TRUE(repo_->put_pdf(id, second).has_value());
  EXPECT_EQ(*repo_->get_pdf(id), second);
  EXPECT_EQ(names_in(pdf_dir()), std::vector<std::string>{id + ".pdf"});
}

TEST_F(PdfTest, HeaderAndSizeRulesRefuseWithoutWriting) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {bytes_of("%PDF-"), true},
      {bytes_of("%PDF"), false},
      {bytes_of("%pdf-1.4"), false},
      {bytes_of(""), false},
      {bytes_of(" %PDF-1.4"), false},
      {bytes_of("%PDF-", kMaxPdfBytes), true},
      {bytes_of("%PDF-", kMaxPdfBytes + 1), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "case" + std::to_string(i);
    auto stored = repo_->put_pdf(id, cases[i].bytes);
    EXPECT_EQ(stored.has_value(), cases[i].ok) << "case " << i;
    if (!cases[i].ok && !stored) {
      EXPECT_EQ(stored.error(), AppError::invalid("PDF 无效或超过 100 MB"));
    }
    EXPECT_EQ(std::filesystem::exists(pdf_dir() / (id + ".pdf")), cases[i].ok) << "case " << i;
  }
  EXPECT_EQ(std::filesystem::file_size(pdf_dir() / "case5.pdf"), kMaxPdfBytes);
}

// The copy written while the bytes arrived becomes the stored file; one that does not match
// them is not taken, and the bytes are written instead. Either way nothing else is left behind.
TEST_F(PdfTest, AWrittenCopyIsNamedInPlaceOrTheBytesAreWritten) {
  const auto bytes = bytes_of("%PDF-1.7 spooled", 70000);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> copy;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"same", bytes, true},
      {"short", std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1), false},
  };
  for (const auto& c : cases) {
    int fd = unnamed_copy(c.copy);
    ASSERT_TRUE(repo_->put_pdf(c.name, bytes, fd).has_value()) << c.name;
    struct stat copy {
    }, stored{};
    ::fstat(fd, &copy);
    ::close(fd);
    ::stat((pdf_dir() / (std::string(c.name) + ".pdf")).c_str(), &stored);
    EXPECT_EQ(copy.st_ino == stored.st_ino, c.taken) << c.name;
    EXPECT_EQ(*repo_->get_pdf(c.name), bytes) << c.name;
    EXPECT_EQ(testing::mode_of(pdf_dir() / (std::string(c.name) + ".pdf")), 0600u) << c.name;
  }
  EXPECT_EQ(names_in(pdf_dir()), (std::vector<std::string>{"same.pdf", "short.pdf"}));

  // Its checks come first: a refused PDF stores nothing, whatever was written.
  auto bad = bytes_of("%PDX-1.7", 100);
  int fd = unnamed_copy(bad);
  auto refused = repo_->put_pdf("bad", bad, fd);
  ::close(fd);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AppError::invalid("PDF 无效或超过 100 MB"));
  EXPECT_EQ(names_in(pdf_dir()), (std::vector<std::string>{"same.pdf", "short.pdf"}));
}

// Without the bytes in memory, the file alone is the PDF: its size and header are checked where
// it lies, the same refusal stores nothing, and a file that lost its name is written anew.
TEST_F(PdfTest, AFileAloneIsCheckedWhereItLiesAndTaken) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint64_t grown_to;  // made sparse up to this size, when not 0
    bool ok;
  };
  const std::vector<Case> cases = {
      {"whole", bytes_of("%PDF-1.7 staged", 70000), 0, true},
      {"short", bytes_of("%PDF"), 0, false},
      {"header", bytes_of("%PDX-1.7", 70000), 0, false},
      {"big", bytes_of("%PDF-1.7"), kMaxPdfBytes + 1, false},
  };
  for (const auto& c : cases) {
    int fd = unnamed_copy(c.bytes);
    if (c.grown_to) {
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.grown_to)), 0);
    }
    auto stored = repo_->put_pdf(c.name, {}, fd);
    struct stat copy {
    }, named{};
    ::fstat(fd, &copy);
    ::close(fd);
    EXPECT_EQ(stored.has_value(), c.ok) << c.name;
    if (!stored) {
      EXPECT_EQ(stored.error(), AppError::invalid("PDF 无效或超过 100 MB")) << c.name;
    }
    const auto path = pdf_dir() / (std::string(c.name) + ".pdf");
    EXPECT_EQ(::stat(path.c_str(), &named) == 0 && named.st_ino == copy.st_ino, c.ok) << c.name;
  }
  EXPECT_EQ(*repo_->get_pdf("whole"), cases[0].bytes);
  EXPECT_EQ(names_in(pdf_dir()), std::vector<std::string>{"whole.pdf"});

  const auto bytes = bytes_of("%PDF-1.7 taken away", 70000);
  const auto staged = pdf_dir() / ".staged-gone";
  testing::write_text(staged, std::string(bytes.begin(), bytes.end()));
  int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
  std::filesystem::remove(staged);
  ASSERT_TRUE(repo_->put_pdf("gone", {}, fd).has_value());
  ::close(fd);
  EXPECT_EQ(*repo_->get_pdf("gone"), bytes);
  EXPECT_EQ(names_in(pdf_dir()), (std::vector<std::string>{"gone.pdf", "whole.pdf"}));
}

TEST_F(PdfTest, BadIdsAndMissingFiles) {
  // A path-escaping id is refused before any file access, even when the escape target exists.
  testing::write_text(tmp_.path() / "data" / "secret.pdf", "%PDF-outside");
  for (const char* id : {"../secret", "a/b", ".hidden", ""}) {
    auto read = repo_->get_pdf(id);
    ASSERT_FALSE(read.has_value()) << id;
    EXPECT_EQ(read.error(), AppError::invalid("资源标识无效")) << id;
    auto written = repo_->put_pdf(id, bytes_of("%PDF-1.4"));
    ASSERT_FALSE(written.has_value()) << id;
    EXPECT_EQ(written.error(), AppError::invalid("资源标识无效")) << id;
  }
  auto never = repo_->get_pdf("never-stored");
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().kind(), AppError::Kind::Io);
  EXPECT_TRUE(never.error().display().starts_with("本地数据读写失败："));
}

TEST_F(PdfTest, RemovedFolderFailsWithIoUntilTheNextStart) {
  ASSERT_TRUE(repo_->put_pdf("deck", bytes_of("%PDF-1.4")).has_value());
  std::filesystem::remove_all(pdf_dir());
  auto written = repo_->put_pdf("deck", bytes_of("%PDF-1.5"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), AppError::Kind::Io);
  auto read = repo_->get_pdf("deck");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), AppError::Kind::Io);

  auto reopened = Repository::open(tmp_.path() / "data", tmp_.path() / "config");
  ASSERT_TRUE(reopened.has_value());
  ASSERT_TRUE((*reopened)->put_pdf("deck", bytes_of("%PDF-1.6")).has_value());
  EXPECT_EQ(*repo_->get_pdf("deck"), bytes_of("%PDF-1.6"));
}

// A PDF stays in the store once a saved document has named it, even after later documents no
// longer do; one that no saved document ever named (its document could not be stored, or the
// run ended first) is gone at the next open. The run that stored it can still read it.
TEST_F(PdfTest, APdfNoSavedDocumentNamedIsRemovedAtTheNextOpen) {
  using nlohmann::json;
  const auto pdf = bytes_of("%PDF-1.7 deck");
  for (const char* id : {"named", "replaced", "unnamed", "nested"})
    ASSERT_TRUE(repo_->put_pdf(id, pdf).has_value()) << id;
  ASSERT_TRUE(
      repo_->save_workspace(json{{"projects", json::array({json{{"pdfAssetId", "replaced"}}})}}));
  ASSERT_TRUE(repo_->save_workspace(json{
      {"projects", json::array({json{{"pdfAssetId", "named"}}})},
      {"sessions", json::array({json{{"record", json{{"pdfAssetId", "nested"}}}}})},
  }));
  // A refused PDF leaves no mark either.
  ASSERT_FALSE(repo_->put_pdf("refused", bytes_of("%PDX-1.7")).has_value());
  EXPECT_EQ(*repo_->get_pdf("unnamed"), pdf);

  auto reopened = Repository::open(tmp_.path() / "data", tmp_.path() / "config");
  ASSERT_TRUE(reopened.has_value()) << reopened.error().diagnostic();
  EXPECT_EQ(names_in(pdf_dir()),
            (std::vector<std::string>{"named.pdf", "nested.pdf", "replaced.pdf"}));

  // Stored again under an id a document names, a PDF stays.
  ASSERT_TRUE((*reopened)->put_pdf("named", bytes_of("%PDF-1.8")).has_value());
  // Nothing was saved in the run that stored this one.
  ASSERT_TRUE((*reopened)->put_pdf("late", pdf).has_value());
  reopened = Repository::open(tmp_.path() / "data", tmp_.path() / "config");
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(names_in(pdf_dir()),
            (std::vector<std::string>{"named.pdf", "nested.pdf", "replaced.pdf"}));
  EXPECT_EQ(*(*reopened)->get_pdf("named"), bytes_of("%PDF-1.8"));
}

}  // namespace
}  // namespace zemta::storage
