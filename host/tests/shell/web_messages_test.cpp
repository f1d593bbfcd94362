/*
 * Checks the text format in which page and host talk: a message is an id, a space and a JSON
 * object with the command, and the reply is JSON under the same id. Parsing can fail at two
 * levels. Without a usable id the whole message is refused, since no reply could be addressed;
 * with one, a bad call is kept as an error inside the message so that the page can be told. The
 * last test decides which page addresses count as the app's own.
 */
#include "shell/web_messages.hpp"

#include <gtest/gtest.h>

#include "shell/links.hpp"

namespace mirelvanta::shell {
namespace {

using Json = nlohmann::ordered_json;

TEST(WebMessagesTest, ReadsACallWithItsId) {
  // The id ends at the first space; the dot belongs to it.
  auto message = parse_web_message(R"(k3x9q2.17 {"cmd":"start_virtual_camera_stream","args":{"width":1280}})");
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->id, "k3x9q2.17");
  ASSERT_TRUE(message->call) << message->call.error();
  EXPECT_EQ(message->call->name, "start_virtual_camera_stream");
  EXPECT_EQ(message->call->args.dump(), R"({"width":1280})");
}

TEST(WebMessagesTest, ABadCallIsAnsweredUnderItsId) {
  // The page gets the same texts as through WebKit's handler.
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {"a.1 not json", "invalid call: not a JSON object"},
      {"a.2 ", "invalid call: not a JSON object"},
      {R"(a.3 {"args":{}})", "invalid call: missing command name"},
      {R"(a.4 {"cmd":"x","args":[1]})", "invalid args for command x: not an object"},
  };
  for (const auto& c : cases) {
    auto message = parse_web_message(c.text);
    // The outer result must succeed even though the call inside it failed, because the error has
    // to travel back under the id.
    ASSERT_TRUE(message) << c.text;
    ASSERT_FALSE(message->call) << c.text;
    EXPECT_EQ(message->call.error(), c.error) << c.text;
    // The ids in this table are three characters long, such as "a.1".
    EXPECT_EQ(message->id, c.text.substr(0, 3));
  }
}

TEST(WebMessagesTest, AMessageWithoutAReadableIdIsRefused) {
  const std::string long_id(kMaxCallIdBytes + 1, 'a');
  const std::string texts[] = {
      R"({"cmd":"x"})",        // no id at all
      R"( {"cmd":"x"})",       // an empty id
      R"(a"b {"cmd":"x"})",    // a quote could break the reply
      "a\nb {\"cmd\":\"x\"}",  // so could a line break
      "",
      long_id + R"( {"cmd":"x"})",
  };
  for (const auto& text : texts) EXPECT_FALSE(parse_web_message(text)) << text;
  // The limit itself is still accepted; the text with one byte more was refused above.
  EXPECT_TRUE(parse_web_message(std::string(kMaxCallIdBytes, 'a') + R"( {"cmd":"x"})"));
}

TEST(WebMessagesTest, RepliesAndEventsAreJsonForThePage) {
  EXPECT_EQ(web_reply("a.1", CommandResult(Json{{"started", true}})), R"({"id":"a.1","result":{"started":true}})");
  // A null result is written out, so the page can tell a finished call without a value from a
  // failed one.
  EXPECT_EQ(web_reply("a.2", CommandResult(Json(nullptr))), R"({"id":"a.2","result":null})");
  EXPECT_EQ(web_reply("a.3", CommandResult(std::unexpected(Json("Invalid theme")))),
            R"({"id":"a.3","error":"Invalid theme"})");
  EXPECT_EQ(web_reply("a.4", CommandResult(std::unexpected(Json{{"code", "FORBIDDEN_URL"}}))),
            R"({"id":"a.4","error":{"code":"FORBIDDEN_URL"}})");
  EXPECT_EQ(web_event("shell://menu", Json{{"id", "about"}}), R"({"event":"shell://menu","payload":{"id":"about"}})");
  // Text that is not UTF-8 cannot fail the reply: it is replaced.
  auto replaced = Json::parse(web_reply("a.5", CommandResult(Json(std::string("bad \xff byte")))));
  // The byte 0xFF cannot occur in UTF-8. It turns into U+FFFD, the three bytes EF BF BD, where the
  // JSON library would by default throw while writing the text.
  EXPECT_EQ(replaced["result"], "bad \xEF\xBF\xBD byte");
}

TEST(WebMessagesTest, OnlyTheAppsOwnPageIsTrusted) {
  const std::optional<std::string> none;
  const std::optional<std::string> dev = "http://localhost:1420/";
  struct Case {
    std::string_view uri;
    bool embedded, with_dev_server;
  };
  // A comparison by mere beginning would let wrong hosts in: "localhost.evil" is another name, in
  // "localhost@evil" the host is "evil", and port 14200 starts with 1420. The development address
  // counts when one is configured, and then its subpaths do too.
  const Case cases[] = {
      {"mirelvanta://localhost/index.html", true, true},
      {"mirelvanta://localhost/", true, true},
      {"mirelvanta://localhost", false, false},
      {"mirelvanta://localhost.evil/index.html", false, false},
      {"mirelvanta://localhost@evil/", false, false},
      {"https://localhost/index.html", false, false},
      {"http://localhost:1420/", false, true},
      {"http://localhost:1420/studio", false, true},
      {"http://localhost:14200/", false, false},
      {"about:blank", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_page(c.uri, none), c.embedded) << c.uri;
    EXPECT_EQ(is_app_page(c.uri, dev), c.with_dev_server) << c.uri;
  }
  // A development address that is set but empty must admit no page.
  EXPECT_FALSE(is_app_page("http://evil/", std::optional<std::string>("")));
}

}  // namespace
}  // namespace mirelvanta::shell
