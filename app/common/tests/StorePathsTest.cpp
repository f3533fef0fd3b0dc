/*
 * Pins down which strings may become parts of a storage path and what the builders make of them.
 * Names such as ".." or "a/b" are refused both by the plain-name check and by the builders that
 * join them. A refusal shows as false from the checks and StorePath, and as an empty string from
 * the folder builders.
 */
#include "common/StorePaths.h"

#include <string>

#include <gtest/gtest.h>

using namespace TorvikServer::WexCommon;

namespace {

// Only the exact names "." and ".." are refused, so "..." and "..x" pass; 200 characters is the
// longest length accepted here. The NUL case gives its length, 3, since a plain literal would end
// at "a".
TEST(StorePaths, PlainNames) {
  const struct {
    std::string name;
    bool plain;
  } cases[] = {
      {"0D4F2C1A-77B1-4E5E-9A0B-1C2D3E4F5A6B", true},
      {"{A}", true},
      {"user.name", true},
      {"...", true},
      {"..x", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../x", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.plain, IsPlainName(c.name)) << c.name;
}

TEST(StorePaths, JoinsOnlyPlainComponents) {
  std::string out = "unchanged";
  EXPECT_TRUE(StorePath("/data", {"T1", "notice", "U1"}, out));
  EXPECT_EQ("/data/T1/notice/U1", out);
  out = "unchanged";
  // The output is set once for the three refusals, so the last check catches a partial path left
  // by any of them.
  EXPECT_FALSE(StorePath("/data", {"T1", "..", "U1"}, out));
  EXPECT_FALSE(StorePath("/data", {"T1", "a/b"}, out));
  EXPECT_FALSE(StorePath("/data", {""}, out));
  EXPECT_EQ("unchanged", out);
}

// Paths compare by whole components after ".." is resolved: "/srv/data/T1/../../etc/passwd"
// becomes "/srv/etc/passwd", outside the root, and "/srv/database" merely shares leading letters.
// The root counts as under itself.
TEST(StorePaths, Containment) {
  const struct {
    const char* root;
    const char* path;
    bool under;
  } cases[] = {
      {"/srv/data", "/srv/data/T1/x.nte", true},
      {"/srv/data/", "/srv/data/T1", true},
      {"/srv/data", "/srv/data", true},
      {"/srv/bin/../data", "/srv/data/T1", true},
      {"/srv/data", "/srv/data/T1/../../etc/passwd", false},
      {"/srv/data", "/srv/database/x", false},
      {"/srv/data", "/srv", false},
      {"/srv/data", "data/x", false},
      {"data", "data/x", true},
      {"", "/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.under, IsPathUnder(c.root, c.path)) << c.root << " " << c.path;
}

TEST(StorePaths, MessageFolders) {
  const struct {
    const char* folder;
    bool ok;
  } cases[] = {
      {"T1/message/20240131", true},
      {"t1/message/20240131", true},
      {"T1/message/2024013", false},
      {"T1/message/2024013a", false},
      {"T1/message/20240131/", false},
      {"T1/message/20240131/x", false},
      {"../message/20240131", false},
      {"/T1/message/20240131", false},
      {"T1/notice/20240131", false},
      {"T1//message/20240131", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ok, IsMessageFolder(c.folder)) << c.folder;
  // The check takes a tenant in either case, but the builder writes it in upper case.
  EXPECT_EQ("TEN_A/message/20240131", MessageFolder("ten_a", "20240131"));
  EXPECT_EQ("", MessageFolder("a/b", "20240131"));
  const std::string today = MessageFolderOfToday("t1");
  EXPECT_TRUE(IsMessageFolder(today)) << today;
  EXPECT_EQ(0u, today.find("T1/message/"));
}

// Tenant and user are upper-cased, while the root stays as given.
TEST(StorePaths, NoticeFolders) {
  EXPECT_EQ("/d/TEN/notice/USER1", NoticeFolder("/d", "ten", "User1", "pc"));
  EXPECT_EQ("/d/TEN/notice_mob/USER1", NoticeFolder("/d", "Ten", "user1", "mob"));
  EXPECT_EQ("", NoticeFolder("/d", "ten", "user1", "web"));
  EXPECT_EQ("", NoticeFolder("/d", "ten", "user1", "PC")) << "platform words are exact";
  EXPECT_EQ("", NoticeFolder("/d", "..", "user1", "pc"));
  EXPECT_EQ("", NoticeFolder("/d", "ten", "a/../../b", "pc"));
  EXPECT_EQ("", NoticeFolder("/d", "", "user1", "pc"));
}

}  // namespace
