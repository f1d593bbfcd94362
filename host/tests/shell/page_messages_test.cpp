/*
 * Checks the texts that pass between the page and the host. Calls come in as JSON and become a
 * command name with arguments, or an error that starts with "invalid"; replies, events and log
 * lines go out. Events and log lines are run as script in the page, so whatever they carry has to
 * stay inside a literal.
 */
#include "shell/page_messages.hpp"

#include <gtest/gtest.h>

namespace mirelvanta::shell {
namespace {

using Json = nlohmann::ordered_json;

TEST(PageMessagesTest, ReadsCalls) {
  auto call = parse_page_call(R"({"cmd":"start_virtual_camera_stream","args":{"width":1280,"height":720,"fps":30}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "start_virtual_camera_stream");
  EXPECT_EQ(call->args, (nlohmann::json{{"width", 1280}, {"height", 720}, {"fps", 30}}));

  // Missing and null arguments both become an object, so a command can look up its keys without
  // first checking the kind of value.
  auto bare = parse_page_call(R"({"cmd":"load_preferences"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->args.is_object());
  EXPECT_TRUE(bare->args.empty());
  auto null_args = parse_page_call(R"({"cmd":"load_preferences","args":null})");
  ASSERT_TRUE(null_args);
  EXPECT_TRUE(null_args->args.is_object());
}

TEST(PageMessagesTest, RefusesMalformedCalls) {
  // Covers text that is empty or not JSON, a top level that is no object, a command that is
  // missing, empty or no string, and arguments that are neither an object nor null.
  const char* texts[] = {
      "", "not json", "[]", "42", R"({"args":{}})", R"({"cmd":""})", R"({"cmd":7})", R"({"cmd":"x","args":[1]})",
      R"({"cmd":"x","args":"text"})",
  };
  for (const char* text : texts) {
    auto call = parse_page_call(text);
    ASSERT_FALSE(call) << text;
    EXPECT_TRUE(call.error().starts_with("invalid")) << call.error();
  }
}

// A call whose arguments nest `levels` arrays inside the argument object.
std::string call_nesting(std::string_view command, std::size_t levels) {
  // With two levels the arguments are `{"data":[[]]}`, which is three levels deep because the
  // argument object counts as one.
  return R"({"cmd":")" + std::string(command) + R"(","args":{"data":)" + std::string(levels, '[') +
         std::string(levels, ']') + "}}";
}

constexpr std::string_view kTooDeep = "recursion limit exceeded: more than 128 nested arrays or objects";

TEST(PageMessagesTest, RefusesCallsNestedBeyondTheLimitBeforeBuildingThem) {
  // Deep enough to overflow any thread's stack wherever the value were copied, written or destroyed
  // recursively.
  auto deep = parse_page_call(call_nesting("save_emergency_data", 100000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "invalid args for command `save_emergency_data`: " + std::string(kTooDeep));

  // The arguments may nest as deeply as the dispatcher allows: the argument object and 127 levels.
  auto deepest = parse_page_call(call_nesting("save_emergency_data", 127));
  ASSERT_TRUE(deepest) << deepest.error();
  EXPECT_EQ(deepest->name, "save_emergency_data");
  auto beyond = parse_page_call(call_nesting("save_emergency_data", 128));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "invalid args for command `save_emergency_data`: " + std::string(kTooDeep));

  // The name is found wherever it stands; without one the call itself is refused.
  const std::string nested(100000, '[');
  // The command stands behind 100,000 nested arrays, so the search for it has to get past them
  // without giving up at the limit.
  auto name_last = parse_page_call(R"({"args":{"x":)" + nested + std::string(100000, ']') + R"(}, "cmd": "shell:set_menu"})");
  ASSERT_FALSE(name_last);
  EXPECT_EQ(name_last.error(), "invalid args for command `shell:set_menu`: " + std::string(kTooDeep));
  // No name at all, a name that is itself nested, and a name that is a number. The brackets are
  // never closed, yet the error reported is the depth, not the syntax.
  for (const std::string& text : {nested, R"({"cmd":)" + nested, R"({"cmd":7,"args":)" + nested}) {
    auto refused = parse_page_call(text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid call: " + std::string(kTooDeep));
  }
}

// What follows the prefix is JSON, so the receiver can tell a plain message from an error object.
TEST(PageMessagesTest, ErrorReplyCarriesTheValueAfterThePrefix) {
  EXPECT_EQ(error_reply_text(Json("Invalid theme")), "mirelvanta-error:\"Invalid theme\"");
  EXPECT_EQ(error_reply_text(Json{{"type", "FileNotFound"}}), R"(mirelvanta-error:{"type":"FileNotFound"})");
  // A message that looks like JSON stays a string value.
  EXPECT_EQ(error_reply_text(Json("null")), "mirelvanta-error:\"null\"");
}

TEST(PageMessagesTest, EventScriptEmbedsNameAndPayloadAsLiterals) {
  // The leading `&&` makes the script do nothing in a document where the host object is not
  // defined.
  EXPECT_EQ(event_script("virtual-camera-status", Json{{"state", "installed"}, {"detail", nullptr}}),
            "window.__MIRELVANTA_HOST__&&window.__MIRELVANTA_HOST__.__emit(\"virtual-camera-status\","
            "{\"state\":\"installed\",\"detail\":null});");
  // Quotes, line separators and non-ASCII text cannot break out of the literal.
  auto script = event_script("e\");alert(1);//", Json("a\u2028b\"</script>é"));
  // The match includes both outer quotes: the quote inside the name is escaped, so `alert(1)`
  // remains text. Writing everything beyond ASCII as an escape also covers U+2028, which older
  // JavaScript treats as a line end inside a string.
  EXPECT_NE(script.find(R"("e\");alert(1);//")"), std::string::npos);
  EXPECT_NE(script.find(R"(\u2028)"), std::string::npos);
  EXPECT_NE(script.find(R"(\u00e9)"), std::string::npos);
}

// The console has no plain trace channel, as `console.trace` prints a call stack, so trace lines
// share `console.debug`.
TEST(PageMessagesTest, ConsoleChannelFollowsTheLevel) {
  EXPECT_EQ(console_script(log::Level::Info, "[x][INFO] hi"), "console.info(\"[x][INFO] hi\");");
  EXPECT_TRUE(console_script(log::Level::Warn, "w").starts_with("console.warn("));
  EXPECT_TRUE(console_script(log::Level::Error, "e").starts_with("console.error("));
  EXPECT_TRUE(console_script(log::Level::Debug, "d").starts_with("console.debug("));
  EXPECT_TRUE(console_script(log::Level::Trace, "t").starts_with("console.debug("));
}

}  // namespace
}  // namespace mirelvanta::shell
