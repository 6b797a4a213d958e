#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zemta::storage
