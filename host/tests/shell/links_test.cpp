/*
 * Checks the decisions the shell makes about links and locale names, as plain functions on text.
 * One group decides which addresses may leave the application, another picks the application's own
 * deep links out of the command line, and the last turns POSIX locale names into language tags.
 * Both link groups depend on the scheme, which is compared in lower case.
 */
#include "shell/links.hpp"

#include <gtest/gtest.h>

namespace mirelvanta::shell {
namespace {

TEST(LinksTest, OnlyWebMailAndPhoneLinksOpenExternally) {
  const char* allowed[] = {"https://example.com/docs", "http://127.0.0.1:8787/", "HTTPS://EXAMPLE.COM",
                           "mailto:help@example.com", "tel:+123456"};
  for (const char* uri : allowed) EXPECT_TRUE(opens_externally(uri)) << uri;
  // The scheme alone does not settle it: a web or mail link with nothing behind the scheme is
  // refused, and so is one with a space or a line break. The application's own schemes stay
  // inside.
  const char* refused[] = {"file:///etc/passwd", "javascript:alert(1)", "mirelvanta://localhost/index.html",
                           "vcam://localhost/frame", "smb://host/share", "https:", "https://", "mailto:",
                           "https://example.com/a b", "https://example.com/\n", "ftp://x", "", "example.com",
                           "com.mirelvanta.desktop://auth?code=1", "data:text/html,hi"};
  for (const char* uri : refused) EXPECT_FALSE(opens_externally(uri)) << uri;
}

TEST(LinksTest, SchemeIsLowerCased) {
  EXPECT_EQ(uri_scheme("HTTPS://x"), "https");
  EXPECT_EQ(uri_scheme("com.mirelvanta.desktop://auth"), "com.mirelvanta.desktop");
  EXPECT_FALSE(uri_scheme("/path/only"));
  EXPECT_FALSE(uri_scheme(":nothing"));
  // A scheme has to start with a letter, and an empty one before the colon does not count.
  EXPECT_FALSE(uri_scheme("1http://x"));
}

TEST(LinksTest, FindsDeepLinksAmongArguments) {
  std::vector<std::string> args{"/usr/bin/mirelvanta-app", "--flag", "com.mirelvanta.desktop://auth/callback?code=abc",
                                "https://example.com", "COM.MIRELVANTA.DESKTOP:other"};
  auto links = deep_links_in(args, "com.mirelvanta.desktop");
  // The scheme matches in capitals and without the two slashes, but the link is returned as it was
  // written. The program path, the flag and the web address are passed over.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0], "com.mirelvanta.desktop://auth/callback?code=abc");
  EXPECT_EQ(links[1], "COM.MIRELVANTA.DESKTOP:other");
  EXPECT_TRUE(deep_links_in({"mirelvanta-app"}, "com.mirelvanta.desktop").empty());
}

TEST(LinksTest, LocaleTags) {
  // The encoding after the dot and the modifier after the at sign are dropped, and the underscore
  // becomes a hyphen.
  EXPECT_EQ(bcp47_from_posix_locale("fr_FR.UTF-8"), "fr-FR");
  EXPECT_EQ(bcp47_from_posix_locale("de_DE@euro"), "de-DE");
  EXPECT_EQ(bcp47_from_posix_locale("ja"), "ja");
  EXPECT_EQ(bcp47_from_posix_locale("en_US"), "en-US");
  // C and POSIX name no language, so there is no tag, with or without an encoding. A one-letter
  // language is refused as well.
  EXPECT_FALSE(bcp47_from_posix_locale("C"));
  EXPECT_FALSE(bcp47_from_posix_locale("C.UTF-8"));
  EXPECT_FALSE(bcp47_from_posix_locale("POSIX"));
  EXPECT_FALSE(bcp47_from_posix_locale(""));
  EXPECT_FALSE(bcp47_from_posix_locale("x_Y"));
}

}  // namespace
}  // namespace mirelvanta::shell
