/*
 * Pins down how a target's base URL is split, how a request's path is joined to it, and which
 * paths count as API paths.
 */
#include "ProxyTarget.h"

#include <gtest/gtest.h>

using namespace TorvikServer::WexZoo;

namespace {

TEST(ProxyTarget, ParsesBaseUrls) {
  ProxyTarget t;
  std::string error;
  ASSERT_TRUE(t.Parse("http://127.0.0.1:8080", error));
  EXPECT_EQ("http", t.scheme);
  EXPECT_EQ("127.0.0.1", t.host);
  EXPECT_EQ("8080", t.port);
  EXPECT_EQ("", t.path);
  // The scheme is lowercased, and https without a port means 443.
  ASSERT_TRUE(t.Parse("HTTPS://web.example/php?x=1", error));
  EXPECT_EQ("https", t.scheme);
  EXPECT_EQ("443", t.port);
  EXPECT_EQ("/php", t.path);
  EXPECT_EQ("x=1", t.query);
  ASSERT_TRUE(t.Parse("http://[::1]:81/", error));
  EXPECT_EQ("::1", t.host);
  EXPECT_EQ("http://[::1]:81/", t.Url());
  // In order: nothing, no scheme, a foreign scheme, no host (twice), a non-digit in the port, user
  // info, an unclosed bracket.
  for (const char* bad : {"", "127.0.0.1:80", "ftp://h/", "http://", "http://:80", "http://h:8x", "http://u@h/",
                          "http://[::1"})
    EXPECT_FALSE(t.Parse(bad, error)) << bad;
}

TEST(ProxyTarget, JoinsPathsWithOneSlashAndKeepsTheQuery) {
  ProxyTarget t;
  std::string error;
  ASSERT_TRUE(t.Parse("http://h", error));
  EXPECT_EQ("/imapp/depts?uid=7", t.Join("/imapp/depts?uid=7"));
  ASSERT_TRUE(t.Parse("http://h/base/", error));
  EXPECT_EQ("/base/x", t.Join("/x"));
  ASSERT_TRUE(t.Parse("http://h/base?k=v", error));
  // The base's query goes ahead of the request's.
  EXPECT_EQ("/base/x?k=v&y=1", t.Join("/x?y=1"));
  EXPECT_EQ("/base/?k=v", t.Join("/"));
}

TEST(ProxyTarget, TheFourApiPathsExactly) {
  for (const char* api : {"/api/dept/op_record", "/imapp/depts", "/file_server_address", "/goapi"})
    EXPECT_TRUE(IsApiPath(api)) << api;
  // Longer paths, a trailing slash or another case do not match.
  for (const char* web : {"/", "/choose_file_server_address", "/goapi/x", "/imapp/depts/", "/IMAPP/DEPTS", ""})
    EXPECT_FALSE(IsApiPath(web)) << web;
}

}  // namespace
