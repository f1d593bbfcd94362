/*
 * Checks how requests from the page are answered: a URI is split into host and path, an asset
 * request is looked up in a two-entry table held in memory, and buffers for frame bodies are taken
 * from a pool. The table, its bytes and the policy string are constants shared by the asset tests,
 * so cases can be added or reordered freely there. The pool test is different: its steps build on
 * one another, because a buffer given back in one step is expected in the next.
 */
#include "shell/scheme_answers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirelvanta::shell {
namespace {

const unsigned char kIndex[] = "<html></html>";
const unsigned char kScript[] = "let a = 1;";
// The arrays come from string literals and end in a NUL, hence the `- 1`: the page is served as 13
// bytes, not 14. The count in `kTable` has to follow when an entry is added.
const EmbeddedAsset kEntries[] = {
    {"/assets/app.js", kScript, sizeof kScript - 1},
    {"/index.html", kIndex, sizeof kIndex - 1},
};
const AssetTable kTable{kEntries, 2};
constexpr std::string_view kCsp = "default-src 'self'; connect-src 'self' vcam:";

// Returns the first field of that name. A missing one reads as "(none)", so the comparison fails
// with a readable value.
std::string header(const AssetAnswer& answer, std::string_view name) {
  for (const auto& [field, value] : answer.headers) {
    if (field == name) return value;
  }
  return "(none)";
}

std::string text(std::span<const unsigned char> body) { return {reinterpret_cast<const char*>(body.data()), body.size()}; }

TEST(SchemeAnswersTest, SplitsUris) {
  struct Case {
    std::string_view uri, host, path;
  };
  // The query stays attached to the path. No path at all becomes "/", but a query directly after
  // the host gets no slash in front. Without "://" both parts come back empty.
  const Case cases[] = {
      {"mirelvanta://localhost/a/b?x", "localhost", "/a/b?x"},
      {"mirelvanta://localhost", "localhost", "/"},
      {"mirelvanta://localhost?x=1", "localhost", "?x=1"},
      {"vcam://localhost/frame", "localhost", "/frame"},
      {"mirelvanta:localhost/index.html", "", ""},
  };
  for (const auto& c : cases) {
    auto [host, path] = split_uri(c.uri);
    EXPECT_EQ(host, c.host) << c.uri;
    EXPECT_EQ(path, c.path) << c.uri;
  }
}

TEST(SchemeAnswersTest, ServesEmbeddedFilesWithTheCsp) {
  // The bare root is answered with the bytes of /index.html.
  auto page = answer_asset_request(&kTable, "GET", "mirelvanta://localhost/", kCsp);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(text(page.body), "<html></html>");
  EXPECT_EQ(header(page, "Content-Type"), "text/html");
  EXPECT_EQ(header(page, "Content-Security-Policy"), kCsp);
  EXPECT_EQ(header(page, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(page, "Cache-Control"), "no-cache");

  // The query takes no part in the lookup: "/assets/app.js?v=2" finds "/assets/app.js".
  auto script = answer_asset_request(&kTable, "GET", "mirelvanta://localhost/assets/app.js?v=2", kCsp);
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(header(script, "Content-Type"), "text/javascript");
  EXPECT_EQ(text(script.body), "let a = 1;");

  // HEAD: the same fields, no body.
  auto head = answer_asset_request(&kTable, "HEAD", "mirelvanta://localhost/index.html", kCsp);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(header(head, "Content-Type"), "text/html");
  EXPECT_TRUE(head.body.empty());
}

TEST(SchemeAnswersTest, RefusesEverythingElseWithTheCspStill) {
  struct Case {
    const AssetTable* table;
    std::string_view method, uri;
  };
  // The host has to match as a whole, and "/assets/../index.html" is not resolved to the page that
  // exists. A null table is a legal argument and finds nothing.
  const Case cases[] = {
      {&kTable, "POST", "mirelvanta://localhost/index.html"},
      {&kTable, "OPTIONS", "mirelvanta://localhost/index.html"},
      {&kTable, "GET", "mirelvanta://elsewhere/index.html"},
      {&kTable, "GET", "mirelvanta://localhost.evil/index.html"},
      {&kTable, "GET", "mirelvanta://localhost/missing.js"},
      {&kTable, "GET", "mirelvanta://localhost/assets/../index.html"},
      {&kTable, "GET", "not a uri"},
      {nullptr, "GET", "mirelvanta://localhost/index.html"},
  };
  for (const auto& c : cases) {
    auto answer = answer_asset_request(c.table, c.method, c.uri, kCsp);
    EXPECT_EQ(answer.status, 404) << c.method << " " << c.uri;
    EXPECT_TRUE(answer.body.empty()) << c.uri;
    EXPECT_EQ(header(answer, "Content-Type"), "text/plain") << c.uri;
    EXPECT_EQ(header(answer, "Content-Security-Policy"), kCsp) << c.uri;
  }
}

TEST(SchemeAnswersTest, FrameBodiesArePooledWhenPictureSized) {
  BufferPool pool(2);
  // 3,686,400 bytes; `ull` makes the product 64 bits wide.
  const std::uint64_t picture = 1280ull * 720 * 4;
  {
    // The inner scope gives the buffer back to the pool. The 7 written into it is the mark by
    // which the next take is recognised.
    auto first = frame_body_buffer(pool, picture);
    EXPECT_EQ(first.body.size(), picture);
    EXPECT_EQ(first.limit, picture);
    first.body.data()[0] = 7;
  }
  EXPECT_EQ(pool.idle(), 1u);
  // The next picture reuses the same buffer: its contents are the last picture's.
  auto again = frame_body_buffer(pool, picture);
  EXPECT_EQ(again.body.data()[0], 7);
  EXPECT_EQ(pool.idle(), 0u);

  // A small body has a buffer of its own; an empty one is empty.
  auto small = frame_body_buffer(pool, 10);
  EXPECT_EQ(small.body.size(), 10u);
  EXPECT_EQ(small.limit, 10u);
  auto empty = frame_body_buffer(pool, 0);
  EXPECT_EQ(empty.body.size(), 0u);
  EXPECT_EQ(empty.limit, 0u);

  // Without a length, or with one beyond the largest body, reading starts at one picture and may go
  // up to the limit (the endpoint refuses a wrong length).
  for (auto length : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{kMaxFrameBodyBytes + 1ull}}) {
    // One past the maximum is treated like no length at all, not cut down to the maximum. `1ull`
    // keeps that sum in 64 bits.
    auto unknown = frame_body_buffer(pool, length);
    EXPECT_EQ(unknown.body.size(), kDefaultFrameBodyBytes);
    EXPECT_EQ(unknown.limit, kMaxFrameBodyBytes);
  }
}

}  // namespace
}  // namespace mirelvanta::shell
