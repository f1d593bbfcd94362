/*
 * Calls shell operations by name with JSON arguments and checks whether the name was recognised,
 * what was answered and what the window was asked to do. `run` parses the arguments, passes them
 * to `run_shell_operation` and gathers the result in an `Outcome`, while `RecordingControls` logs
 * the actions and keeps the window state that later calls read. A message box differs from the
 * other operations here: its reply is stored until the test calls it. The last two tests cover
 * plain functions, the border lookup and the hand-over text, which need no window.
 */
#include "shell/shell_operations.hpp"

#include <gtest/gtest.h>

#include "shell/links.hpp"

namespace mirelvanta::shell {
namespace {

using Json = nlohmann::ordered_json;

// Records what the operations asked of the window.
class RecordingControls final : public WindowControls {
 public:
  // One entry per action, in call order. Queries leave no entry, and a message box is kept in
  // `message` instead.
  std::vector<std::string> done;
  bool window = true;
  bool maximized = false;
  bool fullscreen = false;
  std::optional<std::string> locale = "fr-FR";
  // The last box asked for and the reply it still owes. The test plays the user by calling
  // `message_reply`.
  std::optional<MessageRequest> message;
  ReplyFn message_reply;

  bool has_window() const override { return window; }
  void close_window() override { done.push_back("close"); }
  void minimize() override { done.push_back("minimize"); }
  void maximize() override {
    done.push_back("maximize");
    // The state has to follow the action, since the toggle operation picks its direction from
    // `is_maximized`.
    maximized = true;
  }
  void unmaximize() override {
    done.push_back("unmaximize");
    maximized = false;
  }
  bool is_maximized() const override { return maximized; }
  void set_fullscreen(bool on) override {
    done.push_back(on ? "fullscreen on" : "fullscreen off");
    fullscreen = on;
  }
  bool is_fullscreen() const override { return fullscreen; }
  void start_drag() override { done.push_back("drag"); }
  // The edge is logged as its enumerator's number, so the expected "resize 6" for south-east also
  // pins the order of `WindowEdge`.
  void start_resize(WindowEdge edge) override { done.push_back("resize " + std::to_string(static_cast<int>(edge))); }
  void set_menu(const std::vector<MenuItem>& items) override { done.push_back("menu " + std::to_string(items.size())); }
  std::optional<std::string> os_locale() const override { return locale; }
  void show_message(const MessageRequest& request, ReplyFn reply) override {
    message = request;
    message_reply = std::move(reply);
  }
  void restart() override { done.push_back("restart"); }
  void open_externally(const std::string& url, ReplyFn reply) override {
    done.push_back("open " + url);
    // Replies before returning, so the answer to `shell:open_url` is there as soon as the call is.
    reply(Json(nullptr));
  }
};

// `ours` tells whether the name was recognised. An empty `answer` means that no reply has come,
// which is not the same as a reply holding null or an error.
struct Outcome {
  bool ours = false;
  std::optional<CommandResult> answer;
};

// The platform and the application name are fixed here; they come back as the answer to
// `shell:os_platform` and as the title of a message box.
Outcome run(RecordingControls& controls, std::string_view name, std::string_view args_json = "{}") {
  Outcome out;
  auto args = CallArgs::parse(args_json);
  out.ours = run_shell_operation(name, args, controls, [&](CommandResult r) { out.answer = std::move(r); }, "windows",
                                 "Mirelvanta");
  return out;
}

TEST(ShellOperationsTest, WindowOperationsAnswerAndAct) {
  RecordingControls controls;
  struct Case {
    std::string_view name, args;
    Json answer;
    std::string done;
  };
  // The order matters, because the cases share one window. After the maximize the query says true,
  // so the first toggle unmaximizes and the second maximizes again; the fullscreen query likewise
  // relies on the case before it.
  const Case cases[] = {
      {"shell:window_close", "{}", nullptr, "close"},
      {"shell:window_minimize", "{}", nullptr, "minimize"},
      {"shell:window_maximize", "{}", nullptr, "maximize"},
      {"shell:window_is_maximized", "{}", true, ""},
      {"shell:window_toggle_maximize", "{}", nullptr, "unmaximize"},
      {"shell:window_toggle_maximize", "{}", nullptr, "maximize"},
      {"shell:window_unmaximize", "{}", nullptr, "unmaximize"},
      {"shell:window_set_fullscreen", R"({"fullscreen":true})", nullptr, "fullscreen on"},
      {"shell:window_is_fullscreen", "{}", true, ""},
      {"shell:window_start_drag", "{}", nullptr, "drag"},
      {"shell:window_start_resize", R"({"edge":"south-east"})", nullptr, "resize 6"},
      {"shell:set_menu", R"({"items":[{"id":"about","label":"About"}]})", nullptr, "menu 1"},
      {"shell:os_locale", "{}", "fr-FR", ""},
      {"shell:os_platform", "{}", "windows", ""},
      {"shell:open_url", R"({"url":"https://example.com/help"})", nullptr, "open https://example.com/help"},
      {"shell:restart", "{}", nullptr, "restart"},
  };
  for (const auto& c : cases) {
    // Without this the log would still hold the actions of earlier cases.
    controls.done.clear();
    auto out = run(controls, c.name, c.args);
    EXPECT_TRUE(out.ours) << c.name;
    // Two levels are tested: that a reply came, and that it is a result and not an error. The
    // double dereference below needs both.
    ASSERT_TRUE(out.answer && *out.answer) << c.name;
    EXPECT_EQ(**out.answer, c.answer) << c.name;
    // An empty `done` stands for a query, which must leave the window alone.
    EXPECT_EQ(controls.done, c.done.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.done}) << c.name;
  }
}

TEST(ShellOperationsTest, BadArgumentsAreRefusedWithoutActing) {
  RecordingControls controls;
  struct Case {
    std::string_view name, args, error;
  };
  // Most refusals are compared word for word. An empty `error` marks the menu whose item has no
  // id: there just the start of the text is fixed. The last case needs the raw string delimiter
  // `j`, because `)"` occurs inside its JSON and would end a plain raw string.
  const Case cases[] = {
      {"shell:window_set_fullscreen", R"({"fullscreen":"yes"})",
       "invalid args `fullscreen` for command `shell:window_set_fullscreen`: expected a boolean"},
      {"shell:window_start_resize", R"({"edge":"up"})",
       "invalid args `edge` for command `shell:window_start_resize`: expected north, south, east, west, north-east, "
       "north-west, south-east or south-west"},
      {"shell:set_menu", "{}", "invalid args `items` for command `shell:set_menu`: expected a list of menu items"},
      {"shell:set_menu", R"({"items":[{"label":"No id"}]})", ""},
      {"shell:message", R"({"kind":"prompt","message":"x"})",
       "invalid args `kind` for command `shell:message`: expected \"alert\" or \"confirm\""},
      {"shell:message", R"({"kind":"alert"})", "invalid args `message` for command `shell:message`: expected text"},
      {"shell:open_url", "{}", "invalid args `url` for command `shell:open_url`: expected text"},
      {"shell:open_url", R"({"url":"file:///etc/passwd"})", "only http, https, mailto and tel links can be opened"},
      {"shell:open_url", R"j({"url":"javascript:alert(1)"})j", "only http, https, mailto and tel links can be opened"},
  };
  for (const auto& c : cases) {
    auto out = run(controls, c.name, c.args);
    EXPECT_TRUE(out.ours) << c.name;
    ASSERT_TRUE(out.answer && !*out.answer) << c.name << " " << c.args;
    if (c.error.empty()) {
      EXPECT_TRUE(out.answer->error().get<std::string>().starts_with("invalid menu: ")) << out.answer->error();
    } else {
      EXPECT_EQ(out.answer->error(), Json(std::string(c.error))) << c.name;
    }
  }
  // The log is not cleared between these cases, so one check after the loop covers them together.
  EXPECT_TRUE(controls.done.empty());
}

TEST(ShellOperationsTest, WithoutAWindowItsOperationsFailAndOthersStillRun) {
  RecordingControls controls;
  // Maximizing fails before the controls are reached, while the platform query needs no window and
  // still succeeds.
  controls.window = false;
  auto closed = run(controls, "shell:window_maximize");
  ASSERT_TRUE(closed.answer && !*closed.answer);
  EXPECT_EQ(closed.answer->error(), "the main window is closed");
  auto platform = run(controls, "shell:os_platform");
  ASSERT_TRUE(platform.answer && *platform.answer);
  EXPECT_TRUE(controls.done.empty());
}

TEST(ShellOperationsTest, OtherNamesAreNotTheShells) {
  RecordingControls controls;
  // The "shell:" prefix alone does not make a name ours. For an unknown name the function returns
  // false and leaves the reply uncalled.
  for (std::string_view name : {"load_preferences", "shell:no_such_thing", "shell:", "auth:get_session"}) {
    auto out = run(controls, name);
    EXPECT_FALSE(out.ours) << name;
    EXPECT_FALSE(out.answer) << name;
  }
}

TEST(ShellOperationsTest, MessagesAnswerThroughTheBox) {
  RecordingControls controls;
  auto out = run(controls, "shell:message", R"({"kind":"confirm","message":"Quit?","okLabel":"Quit"})");
  EXPECT_TRUE(out.ours);
  EXPECT_FALSE(out.answer);  // the box answers once it is closed
  ASSERT_TRUE(controls.message);
  EXPECT_TRUE(controls.message->confirm);
  // No title was sent, so the application name is used.
  EXPECT_EQ(controls.message->title, "Mirelvanta");
  EXPECT_EQ(controls.message->message, "Quit?");
  EXPECT_EQ(controls.message->ok_label, "Quit");
  // A label that was not sent stays unset; the operation puts no default in its place.
  EXPECT_FALSE(controls.message->cancel_label);
  // Declining is a normal result, the value false, and not an error.
  controls.message_reply(Json(false));
  ASSERT_TRUE(out.answer && *out.answer);
  EXPECT_EQ(**out.answer, false);
}

TEST(ShellOperationsTest, FrameBordersByPoint) {
  // A 1000 x 700 window with an 8 pixel border.
  struct Case {
    int x, y;
    std::optional<WindowEdge> edge;
  };
  // With 8 pixels the border covers 0 to 7 on the low side and 992 to 999 across the width, so 7
  // and 992 are in while 8 and 991 are out. A point within both a horizontal and a vertical border
  // is a corner. Points outside the window, such as -1 or 1000, have no edge.
  const Case cases[] = {
      {500, 350, std::nullopt},
      {0, 0, WindowEdge::NorthWest},
      {7, 7, WindowEdge::NorthWest},
      {8, 8, std::nullopt},
      {500, 0, WindowEdge::North},
      {999, 0, WindowEdge::NorthEast},
      {999, 350, WindowEdge::East},
      {992, 350, WindowEdge::East},
      {991, 350, std::nullopt},
      {999, 699, WindowEdge::SouthEast},
      {500, 699, WindowEdge::South},
      {0, 699, WindowEdge::SouthWest},
      {0, 350, WindowEdge::West},
      {-1, 350, std::nullopt},
      {1000, 350, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_edge_at(c.x, c.y, 1000, 700, 8), c.edge) << c.x << "," << c.y;
  // Narrower than two borders: each half goes to its own side.
  EXPECT_EQ(frame_edge_at(2, 50, 10, 100, 8), WindowEdge::West);
  // In a width of 10 the left border reaches 0 to 7 and the right one 2 to 9, so 2 and 7 lie in
  // both. The half decides: 2 goes west, 7 goes east.
  EXPECT_EQ(frame_edge_at(7, 50, 10, 100, 8), WindowEdge::East);
  // A border of zero pixels turns the lookup off.
  EXPECT_EQ(frame_edge_at(5, 50, 10, 100, 0), std::nullopt);
}

TEST(ShellOperationsTest, HandOverTextRoundTrips) {
  // Includes text outside ASCII and an empty argument, which must survive and not be dropped.
  const std::vector<std::string> args{"mirelvanta-app.exe", "com.mirelvanta.desktop://auth?code=1", "Привет", ""};
  auto text = handover_text(args);
  EXPECT_EQ(parse_handover(text), args);
  // Anything but a complete JSON array of strings is refused as a whole; one null among the
  // elements is enough.
  for (std::string_view bad : {"", "{}", "[1]", R"(["a",null])", "[\"a\"", "\"a\""}) {
    EXPECT_FALSE(parse_handover(bad)) << bad;
  }
  // An empty array is valid and gives an empty list, unlike the refusals above.
  EXPECT_EQ(parse_handover("[]"), std::vector<std::string>{});
}

}  // namespace
}  // namespace mirelvanta::shell
