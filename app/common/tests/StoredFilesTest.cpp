/*
 * Checks how stored files are named, located and removed. A name and an id are joined into one
 * file name inside a date folder, long names are cut to fit, and a path taken from a row is
 * accepted only if it stays below the data folder. The removal test works on a real temporary
 * directory, with symbolic links that lead out of the data folder, and looks at the files
 * afterwards.
 */
#include "common/StoredFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/TempDir.h"

using namespace TorvikServer::WexCommon;

namespace {

TEST(StoredFiles, PlainNames) {
  for (const std::string& name : std::vector<std::string>{"G1", "{ABC-123}", "report.pdf", "x..y", std::string(200, 'a')})
    EXPECT_TRUE(IsPlainName(name)) << name;
  // The explicit length 3 keeps the NUL inside the string; without it the constructor would stop
  // there and only "a" would be tested. 201 characters is one more than the longest name accepted
  // above.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3),
                                 std::string(201, 'a')})
    EXPECT_FALSE(IsPlainName(name)) << name;
}

TEST(StoredFiles, NamesBecomeOneFileNameInTheDateFolder) {
  EXPECT_EQ("/2024-03-05/a_b.txt-G", StoredFilePath("2024-03-05", "a/b.txt", "G"));
  EXPECT_EQ("c__d_e-G_1", StoredFileName("c:\\d/e", "G:1"));
  EXPECT_EQ("n_ul-G", StoredFileName(std::string("n\0ul", 4), "G"));
  EXPECT_EQ("r.pdf-G~2", StoredFileName("r.pdf", "G", 2));
}

TEST(StoredFiles, LongNamesAreCutAtACharacterBoundary) {
  // 100 three-byte characters: 300 bytes.
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\xE6\x96\x87";
  const std::string guid(36, 'F');
  for (int attempt : {0, 7, 12}) {
    const std::string stored = StoredFileName(name, guid, attempt);
    EXPECT_LE(stored.size(), kStoredFileNameMax);
    // Attempt 0 adds no suffix, so the tail is 37 bytes; attempts 7 and 12 make it 39 and 40, and
    // the cut must leave room for that.
    const std::string tail = "-" + guid + (attempt ? "~" + std::to_string(attempt) : "");
    ASSERT_EQ(tail, stored.substr(stored.size() - tail.size()));
    const std::string kept = stored.substr(0, stored.size() - tail.size());
    EXPECT_EQ(0u, kept.size() % 3) << "no character is split";
    EXPECT_EQ(name.substr(0, kept.size()), kept);
    // At most two bytes may stay unused, because one more three-byte character would not fit.
    EXPECT_GT(kept.size() + tail.size(), kStoredFileNameMax - 3) << "as much as fits is kept";
  }
}

TEST(StoredFiles, ARowsPathCountsOnlyWhenItStaysUnderTheDataFolder) {
  std::string full;
  EXPECT_TRUE(StoredFileFullPath("/data/file", "/2024-03-05/a.txt-G", full));
  EXPECT_EQ("/data/file/2024-03-05/a.txt-G", full);
  for (const std::string& bad : std::vector<std::string>{
           "", "/", "2024/a", "/../etc/passwd", "/2024/../../x", "/2024//a", "/./a", "/2024/a\\..\\b",
        std::string("/a\0b", 4), "/" + std::string(256, 'n')}) {
    // The marker shows that a refused path leaves the output untouched.
    full = "unchanged";
    EXPECT_FALSE(StoredFileFullPath("/data/file", bad, full)) << bad;
    EXPECT_EQ("unchanged", full);
  }
}

TEST(StoredFiles, RemovalTakesOnlyARegularFileBelowTheDataFolder) {
  wextest::TempDir tmp("stored-removal");
  const std::string data = tmp.file("data");
  tmp.write("data/2024-03-05/a.txt-G", "a");
  tmp.write("outside/secret", "s");
  ::mkdir(tmp.file("data/2024-03-05/folder-G").c_str(), 0755);
  tmp.write("data/2024-03-05/folder-G/inner", "i");
  ASSERT_EQ(0, ::symlink(tmp.file("outside/secret").c_str(), tmp.file("data/2024-03-05/link-G").c_str()));
  // Here the link is a folder on the way, not the last part: /linked/secret names a regular file,
  // yet one that lies outside the data folder.
  ASSERT_EQ(0, ::symlink(tmp.file("outside").c_str(), tmp.file("data/linked").c_str()));

  EXPECT_EQ(StoredFileRemoval::Removed, RemoveStoredFile(data, "/2024-03-05/a.txt-G"));
  EXPECT_NE(0, ::access(tmp.file("data/2024-03-05/a.txt-G").c_str(), F_OK));
  EXPECT_EQ(StoredFileRemoval::Missing, RemoveStoredFile(data, "/2024-03-05/a.txt-G"));
  EXPECT_EQ(StoredFileRemoval::Missing, RemoveStoredFile(data, "/2020-01-01/none-G"));
  EXPECT_EQ(StoredFileRemoval::Missing, RemoveStoredFile(tmp.file("no-data"), "/2020-01-01/none-G"));
  for (const char* kept : {"/2024-03-05/folder-G", "/2024-03-05/link-G", "/linked/secret", "/2024-03-05",
                                  "/../outside/secret", "", "/"})
    EXPECT_EQ(StoredFileRemoval::NotAStoredFile, RemoveStoredFile(data, kept)) << kept;
  EXPECT_EQ("s", wextest::readFile(tmp.file("outside/secret")));
  EXPECT_EQ("i", wextest::readFile(tmp.file("data/2024-03-05/folder-G/inner")));
}

}  // namespace
