/*
 * Checks how requests for the page's files are answered from tables embedded in the program. A
 * small table built here tries the path rules: a request loses its query and fragment, is
 * percent-decoded and must then match an entry exactly, with a media type chosen by extension. The
 * later tests turn to the tables made by the build and compare the embedded fixture with the files
 * on disk.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace mirelvanta::shell {
namespace {

const unsigned char kIndex[] = "<html></html>";
const unsigned char kScript[] = "let a = 1;";
const unsigned char kFont[] = "wOF2";
// The entries are sorted by path, which the lookup needs. sizeof counts the zero that ends a
// literal, so one is subtracted to give the size of the content.
const EmbeddedAsset kEntries[] = {
    {"/assets/app.js", kScript, sizeof kScript - 1},
    {"/fonts/inter.woff2", kFont, sizeof kFont - 1},
    {"/index.html", kIndex, sizeof kIndex - 1},
};
const AssetTable kTable{kEntries, 3};

TEST(AssetsTest, ServesKnownPathsWithTheirMediaType) {
  struct Case {
    const char* request;
    const char* type;
    std::string body;
  };
  // An empty path and "/" both mean the index page. In "/assets/%61pp.js" the code %61 is the
  // letter a, so it finds /assets/app.js.
  const Case cases[] = {
      {"/", "text/html", "<html></html>"},
      {"", "text/html", "<html></html>"},
      {"/index.html", "text/html", "<html></html>"},
      {"/assets/app.js", "text/javascript", "let a = 1;"},
      {"/assets/app.js?v=3#top", "text/javascript", "let a = 1;"},
      {"/assets/%61pp.js", "text/javascript", "let a = 1;"},
      {"/fonts/inter.woff2", "font/woff2", "wOF2"},
  };
  for (const auto& c : cases) {
    auto answer = resolve_asset(kTable, c.request);
    EXPECT_EQ(answer.status, 200) << c.request;
    EXPECT_EQ(answer.media_type, c.type) << c.request;
    EXPECT_EQ(std::string(answer.body.begin(), answer.body.end()), c.body) << c.request;
  }
}

// Dot segments, doubled slashes and backslashes are not normalized into a match, case counts, and
// a leading slash is required. A folder has no entry of its own, so it is not found either.
TEST(AssetsTest, AnswersNotFoundForAnythingOutsideTheTable) {
  const char* requests[] = {
      "/missing.js",      "/assets/../index.html", "/../index.html", "/%2e%2e/index.html", "/./index.html",
      "//index.html",     "/assets%2Fapp.js",      "/index.html%00", "/%zz",               "/%4",
      "/assets\\app.js",  "/ASSETS/app.js",        "/assets/",       "index.html",         "/assets",
  };
  for (const char* request : requests) EXPECT_EQ(resolve_asset(kTable, request).status, 404) << request;
}

TEST(AssetsTest, MediaTypesByExtension) {
  // The extension is compared without regard to case; an unknown or absent one gives the general
  // binary type.
  EXPECT_EQ(media_type_for("/a.CSS"), "text/css");
  EXPECT_EQ(media_type_for("/a.svg"), "image/svg+xml");
  EXPECT_EQ(media_type_for("/a.json"), "application/json");
  EXPECT_EQ(media_type_for("/a.wasm"), "application/wasm");
  EXPECT_EQ(media_type_for("/a.png"), "image/png");
  EXPECT_EQ(media_type_for("/a"), "application/octet-stream");
  EXPECT_EQ(media_type_for("/a.unknown"), "application/octet-stream");
}

TEST(AssetsTest, PercentDecoding) {
  EXPECT_EQ(percent_decode("/a%20b"), "/a b");
  EXPECT_EQ(percent_decode("%41%62"), "Ab");
  EXPECT_FALSE(percent_decode("%"));
  EXPECT_FALSE(percent_decode("%2"));
  // Well-formed, but refused: an encoded slash would put a separator into the path that the
  // request did not show. An encoded zero byte is refused too, and so are codes that are cut
  // short.
  EXPECT_FALSE(percent_decode("%2f"));
  EXPECT_FALSE(percent_decode("%00"));
}

std::string file_text(const std::string& path) {
  // Binary mode keeps line ends as they are, which the byte for byte comparison needs.
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The build embedded the fixture directory: every file, byte for byte, sorted so that lookups work.
TEST(AssetsTest, EmbeddedDirectoryHoldsEveryFileUnchanged) {
  const auto& table = embedded_ui_assets();
  ASSERT_EQ(table.count, 3u);
  const char* names[] = {"/assets/app.js", "/assets/with space.css", "/index.html"};
  // The stored name contains a plain space, while a request has to write it as %20, as the last
  // check does.
  for (const char* name : names) {
    const auto* asset = find_asset(table, name);
    ASSERT_NE(asset, nullptr) << name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(asset->data), asset->size),
              file_text(std::string(MIRELVANTA_FIXTURE_UI) + name));
    // The zero lies just past size and is not part of the content, so this read is within the
    // embedded array.
    EXPECT_EQ(asset->data[asset->size], 0) << "a terminating zero follows the bytes";
  }
  EXPECT_EQ(resolve_asset(table, "/assets/with%20space.css").status, 200);
}

TEST(AssetsTest, BridgeScriptIsEmbedded) {
  const auto* bridge = find_asset(embedded_bridge_scripts(), "/bridge.js");
  ASSERT_NE(bridge, nullptr);
  std::string text(reinterpret_cast<const char*>(bridge->data), bridge->size);
  // Looks for two marker texts, so an empty or wrong script would fail even though an entry with
  // the name exists.
  EXPECT_NE(text.find("__MIRELVANTA_HOST__"), std::string::npos);
  EXPECT_NE(text.find("mirelvanta-error:"), std::string::npos);
}

}  // namespace
}  // namespace mirelvanta::shell
