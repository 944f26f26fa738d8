/*
 * Checks the table of files built into the program: looking one up by key, unpacking it and naming
 * its type. The unpacked bytes are compared with the fixture files in the source tree, so the
 * tests need that tree at run time. A lookup has two layers of result, an error for a stream that
 * cannot be unpacked and an empty value for an unknown key, and the tests hold the two apart.
 */
#include "platform/webview/assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "embedded/fixture_pages.hpp"

namespace {

// Opened in binary mode so that no byte is translated. A file that cannot be opened gives an empty
// string.
std::string source(const std::string& name) {
  std::ifstream in(std::string(VTR_SOURCE_DIR) + "/tests/platform/webview/fixture_pages/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AssetTable, DecompressesEveryFileToItsExactBytes) {
  const auto& table = fixture_pages();
  struct Case {
    const char* key;
    const char* file;
    const char* mime;
  };
  for (const Case& c : {Case{"/index.html", "index.html", "text/html"}, Case{"/sub/app.js", "sub/app.js", "text/javascript"},
                        Case{"/all_bytes.bin", "all_bytes.bin", "application/octet-stream"},
                        Case{"/empty.txt", "empty.txt", "text/plain"}}) {
    auto got = table.get(c.key);
    ASSERT_TRUE(got) << got.error();
    // The outer check is for an unpacking error, this one for a missing key. Both must pass before
    // the body can be read.
    ASSERT_TRUE(*got) << c.key;
    EXPECT_EQ((*got)->body, source(c.file)) << c.key;
    EXPECT_EQ((*got)->mime, c.mime);
  }
  // The vector comparison also fixes the order of the paths, not just the set.
  EXPECT_EQ(table.paths(), (std::vector<std::string>{"/index.html", "/sub/app.js", "/all_bytes.bin", "/empty.txt"}));
}

// The key needs its leading slash and exact case, and a folder does not stand for a page in it. A
// miss is no error.
TEST(AssetTable, LookupIsByExactKey) {
  const auto& table = fixture_pages();
  for (const char* key : {"index.html", "/INDEX.HTML", "/sub/", "/missing.css", ""}) {
    auto got = table.get(key);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << key;
  }
}

TEST(AssetTable, DamagedStreamIsAnErrorNotAPage) {
  static const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff};
  static const unsigned char truncated[] = {0x1b, 0x03, 0x00};  // start of a real stream, then nothing
  static const webview::EmbeddedFile files[] = {{"/bad.html", garbage, sizeof garbage, 10},
                                                {"/short.html", truncated, sizeof truncated, 4}};
  webview::AssetTable table(files, 2);
  for (const char* key : {"/bad.html", "/short.html"}) {
    auto got = table.get(key);
    EXPECT_FALSE(got) << key;
  }
}

// Only a dot in the last path part starts an extension, so /dir.d/file has none. No extension, or
// an empty one, falls back to application/octet-stream.
TEST(Mime, ByExtensionCaseInsensitive) {
  struct Case {
    const char* path;
    const char* mime;
  };
  for (const Case& c : {Case{"/a.HTML", "text/html"}, Case{"/x/connection.js", "text/javascript"}, Case{"/s.css", "text/css"},
                        Case{"/logo.png", "image/png"}, Case{"/i.svg", "image/svg+xml"}, Case{"/d.json", "application/json"},
                        Case{"/noext", "application/octet-stream"}, Case{"/dir.d/file", "application/octet-stream"},
                        Case{"/trailing.", "application/octet-stream"}, Case{"/f.woff2", "font/woff2"}}) {
    EXPECT_EQ(webview::mime_for_path(c.path), c.mime) << c.path;
  }
}

}  // namespace
