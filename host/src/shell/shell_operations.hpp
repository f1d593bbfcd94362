#pragma once

// The shell's own page operations (`shell:window_close`, `shell:set_menu`, ...; docs/host-bridge.md):
// which arguments each takes and what it answers, for any backend. The backend does the work behind
// `WindowControls`; everything here runs on the main thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/menu.hpp"
#include "shell/page_messages.hpp"
#include "shell/shell.hpp"

namespace mirelvanta::shell {

// The arguments of a page call, as the page-message reader gives them.
using CallArgs = decltype(PageCall{}.args);

enum class WindowEdge { North, South, East, West, NorthEast, NorthWest, SouthEast, SouthWest };

// "north", "south-east", ...; nullopt for anything else.
std::optional<WindowEdge> window_edge(std::string_view name);

// Which resize border of a frameless window of `width` x `height` the point (x, y) inside it lies on,
// `border` thick (corners take the border's length along both sides); nullopt inside the border.
std::optional<WindowEdge> frame_edge_at(int x, int y, int width, int height, int border);

struct MessageRequest {
  bool confirm = false;  // OK and Cancel; otherwise an alert with OK only
  std::string title;
  std::string message;
  std::optional<std::string> ok_label;
  std::optional<std::string> cancel_label;
};

class WindowControls {
 public:
  virtual ~WindowControls() = default;
  virtual bool has_window() const = 0;
  virtual void close_window() = 0;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual bool is_maximized() const = 0;
  virtual void set_fullscreen(bool fullscreen) = 0;
  virtual bool is_fullscreen() const = 0;
  // Moves or resizes the window with the pointer, from the press the page is handling.
  virtual void start_drag() = 0;
  virtual void start_resize(WindowEdge edge) = 0;
  virtual void set_menu(const std::vector<MenuItem>& items) = 0;
  virtual std::optional<std::string> os_locale() const = 0;
  // Answers `reply` with whether OK was chosen (an alert answers true however it was closed).
  virtual void show_message(const MessageRequest& request, ReplyFn reply) = 0;
  // Ends the event loop asking the caller to start the program again.
  virtual void restart() = 0;
  // Opens a link that opens_externally allows with the system's handler; answers null or the failure.
  virtual void open_externally(const std::string& url, ReplyFn reply) = 0;
};

// Runs `name` (with its "shell:" prefix) when it is one of the shell's own operations and answers
// `reply`; false otherwise, and `reply` is untouched. `platform` is what `shell:os_platform` answers;
// `default_title` titles a message without one.
bool run_shell_operation(std::string_view name, const CallArgs& args, WindowControls& controls, const ReplyFn& reply,
                         std::string_view platform, std::string_view default_title);

}  // namespace mirelvanta::shell
