#include <gtest/gtest.h>

#include <string>

#include "net/http_client.h"
#include "repository/keys.h"

namespace {

// A key is a file's name: whatever a URL would read otherwise is escaped, element by
// element, and the address formed from it goes on the wire as it is, neither escaped
// again nor with its "." and ".." elements resolved.
TEST(KeyUrlPath, EscapesAKeyOnceAndKeepsItsElements) {
  struct Case {
    const char* key;
    const char* path;
  };
  const Case cases[] = {
      {"objects/plain-name_1.0~x.obj", "objects/plain-name_1.0~x.obj"},
      {"sp ace.txt", "sp%20ace.txt"},
      {"liveries/Livery #2.png", "liveries/Livery%20%232.png"},
      {"100%.txt", "100%25.txt"},
      {"%41.txt", "%2541.txt"},  // not "A.txt"
      {"a?b.txt", "a%3Fb.txt"},
      {"a+b.txt", "a%2Bb.txt"},
      {"a;b=c&d:e@f", "a%3Bb%3Dc%26d%3Ae%40f"},
      {"Caf\xc3\xa9/\xc3\xbc.dds", "Caf%C3%A9/%C3%BC.dds"},
      {".", "."},
      {"..", ".."},
      {"a/./b", "a/./b"},
      {"a/../b", "a/../b"},
  };
  const std::string base = "https://cdn.example.org/my%20addon/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(key_url_path(c.key), c.path);
    std::string wire;
    ASSERT_FALSE(http_request_url(base + key_url_path(c.key), wire));
    EXPECT_EQ(wire, base + c.path);
  }
}

}  // namespace
