/*
 * Checks which path shell::download_destination picks when a suggested name is unsafe or taken.
 * Each table row creates its files in a TempFolder, compares the result and empties the folder, so
 * rows stay independent.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "shell/downloads.hpp"

namespace {

namespace fs = std::filesystem;

struct TempFolder {
  // The process id keeps test processes running at the same time out of each other's folder.
  fs::path path = fs::temp_directory_path() / ("downloads-" + std::to_string(::getpid()));
  TempFolder() { fs::create_directories(path); }
  ~TempFolder() { fs::remove_all(path); }
  void touch(const std::string& name) const { std::ofstream(path / name) << "earlier"; }
};

TEST(DownloadDestination, NamesAreMadeSafeAndNeverReplaceAFile) {
  TempFolder folder;
  struct Case {
    const char* suggested;
    // Slots a row leaves out are null, and the loop skips them.
    const char* existing[3];
    const char* expected;
  };
  // The counter goes before ".zemta.json", not at the first dot, so "v1.2" stays whole. A leading
  // dot starts no extension.
  const Case cases[] = {
      {"新品发布会.zemta.json", {}, "新品发布会.zemta.json"},
      {"新品发布会.zemta.json",
       {"新品发布会.zemta.json", "新品发布会 (1).zemta.json"},
       "新品发布会 (2).zemta.json"},
      {"v1.2 AI/ML: 架构.zemta.json",
       {"v1.2 AI_ML: 架构.zemta.json"},
       "v1.2 AI_ML: 架构 (1).zemta.json"},
      {"notes", {"notes"}, "notes (1)"},
      {".profile", {".profile"}, ".profile (1)"},
      {"a\\b\nc.txt", {}, "a_b_c.txt"},
      {"..", {}, "download"},
      {"", {"download"}, "download (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggested);
    for (const char* name : c.existing) {
      if (name) folder.touch(name);
    }
    EXPECT_EQ(shell::download_destination(folder.path, c.suggested), folder.path / c.expected);
    for (const auto& entry : fs::directory_iterator(folder.path)) fs::remove(entry.path());
  }
}

TEST(DownloadDestination, ADanglingLinkCountsAsTaken) {
  TempFolder folder;
  // The target is never created, so an existence check that follows links would call this name
  // free.
  fs::create_symlink(folder.path / "missing", folder.path / "deck.zemta.json");
  EXPECT_EQ(shell::download_destination(folder.path, "deck.zemta.json"),
            folder.path / "deck (1).zemta.json");
}

}  // namespace
