/*
 * Maps a page call named with the shell prefix to an action on the WindowControls it is given, and
 * turns the outcome into an answer. run_shell_operation checks the arguments first; a bad one is
 * answered with an error text and still counts as handled. Plain actions and queries are answered
 * at once, while message boxes and links pass the reply on for the backend to answer. The edge
 * helpers depend on their arguments alone: one reads an edge name, the other finds the edge under
 * a point.
 */
#include "shell/shell_operations.hpp"

#include <array>
#include <utility>

#include "shell/links.hpp"

namespace mirelvanta::shell {

namespace {

using Json = nlohmann::ordered_json;

CommandResult fail(std::string message) { return std::unexpected(Json(std::move(message))); }

// A value of another type counts as absent: a numeric "title" falls back to the default title, and
// a numeric "url" is refused like a missing one.
std::optional<std::string> text_arg(const CallArgs& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->template get<std::string>();
}

// `operation` is the full name with its prefix, as in: invalid args `url` for command
// `shell:open_url`: expected text.
std::string missing(std::string_view operation, const char* name, const char* type) {
  return "invalid args `" + std::string(name) + "` for command `" + std::string(operation) + "`: expected " + type;
}

constexpr std::array<std::pair<std::string_view, WindowEdge>, 8> kEdges{{
    {"north", WindowEdge::North},
    {"south", WindowEdge::South},
    {"east", WindowEdge::East},
    {"west", WindowEdge::West},
    {"north-east", WindowEdge::NorthEast},
    {"north-west", WindowEdge::NorthWest},
    {"south-east", WindowEdge::SouthEast},
    {"south-west", WindowEdge::SouthWest},
}};

}  // namespace

std::optional<WindowEdge> window_edge(std::string_view name) {
  for (const auto& [edge_name, edge] : kEdges) {
    if (edge_name == name) return edge;
  }
  return std::nullopt;
}

// With 800 x 600 and a border of 6, (3, 300) gives West; (3, 597) is also south, because 600 - 1 -
// 597 = 2 < 6, and gives SouthWest.
std::optional<WindowEdge> frame_edge_at(int x, int y, int width, int height, int border) {
  if (x < 0 || y < 0 || x >= width || y >= height || border <= 0) return std::nullopt;
  // A window too small for two borders has them overlap: the nearer side wins.
  const bool west = x < border && x < width - x;
  // The 1 makes both sides equally thick, as the last column is width - 1. In a width of 10 with a
  // border of 8, x = 4 is west (4 < 6), while x = 5 fails 5 < 5 and becomes east.
  const bool east = !west && width - 1 - x < border;
  const bool north = y < border && y < height - y;
  const bool south = !north && height - 1 - y < border;
  if (north) return west ? WindowEdge::NorthWest : east ? WindowEdge::NorthEast : WindowEdge::North;
  if (south) return west ? WindowEdge::SouthWest : east ? WindowEdge::SouthEast : WindowEdge::South;
  if (west) return WindowEdge::West;
  if (east) return WindowEdge::East;
  return std::nullopt;
}

bool run_shell_operation(std::string_view name, const CallArgs& args, WindowControls& controls, const ReplyFn& reply,
                         std::string_view platform, std::string_view default_title) {
  if (!name.starts_with(kShellOperationPrefix)) return false;
  const auto op = name.substr(kShellOperationPrefix.size());
  auto done = [&] { reply(Json(nullptr)); };
  // One check covers the window_ branches below; the other operations go ahead without a window.
  if (op.starts_with("window_") && !controls.has_window()) {
    reply(fail("the main window is closed"));
    return true;
  }
  if (op == "window_close") {
    controls.close_window();
    done();
  } else if (op == "window_minimize") {
    controls.minimize();
    done();
  } else if (op == "window_maximize") {
    controls.maximize();
    done();
  } else if (op == "window_unmaximize") {
    controls.unmaximize();
    done();
  } else if (op == "window_toggle_maximize") {
    if (controls.is_maximized()) {
      controls.unmaximize();
    } else {
      controls.maximize();
    }
    done();
  } else if (op == "window_set_fullscreen") {
    auto it = args.find("fullscreen");
    if (it == args.end() || !it->is_boolean()) {
      reply(fail(missing(name, "fullscreen", "a boolean")));
      return true;
    }
    controls.set_fullscreen(it->template get<bool>());
    done();
  } else if (op == "window_is_maximized") {
    reply(Json(controls.is_maximized()));
  } else if (op == "window_is_fullscreen") {
    reply(Json(controls.is_fullscreen()));
  } else if (op == "window_start_drag") {
    controls.start_drag();
    done();
  } else if (op == "window_start_resize") {
    auto edge_name = text_arg(args, "edge");
    auto edge = edge_name ? window_edge(*edge_name) : std::nullopt;
    if (!edge) {
      reply(fail(missing(name, "edge", "north, south, east, west, north-east, north-west, south-east or south-west")));
      return true;
    }
    controls.start_resize(*edge);
    done();
  } else if (op == "set_menu") {
    auto it = args.find("items");
    if (it == args.end()) {
      reply(fail(missing(name, "items", "a list of menu items")));
      return true;
    }
    auto items = parse_menu(*it);
    if (!items) {
      reply(fail("invalid menu: " + items.error()));
      return true;
    }
    // Reached only when parsing succeeded, so a refused menu never gets to the backend.
    controls.set_menu(*items);
    done();
  } else if (op == "os_locale") {
    auto tag = controls.os_locale();
    reply(tag ? Json(*tag) : Json(nullptr));
  } else if (op == "os_platform") {
    reply(Json(std::string(platform)));
  } else if (op == "message") {
    auto kind = text_arg(args, "kind");
    if (!kind || (*kind != "alert" && *kind != "confirm")) {
      reply(fail(missing(name, "kind", "\"alert\" or \"confirm\"")));
      return true;
    }
    auto message = text_arg(args, "message");
    if (!message) {
      reply(fail(missing(name, "message", "text")));
      return true;
    }
    MessageRequest request{*kind == "confirm", text_arg(args, "title").value_or(std::string(default_title)),
                           std::move(*message), text_arg(args, "okLabel"), text_arg(args, "cancelLabel")};
    // The backend answers through `reply`, so calling done() here would answer the call twice.
    controls.show_message(request, reply);
  } else if (op == "restart") {
    // Answer first: restart ends the event loop, and an answer sent after it might never reach the
    // page.
    done();
    controls.restart();
  } else if (op == "open_url") {
    auto url = text_arg(args, "url");
    if (!url) {
      reply(fail(missing(name, "url", "text")));
      return true;
    }
    if (!opens_externally(*url)) {
      reply(fail("only http, https, mailto and tel links can be opened"));
      return true;
    }
    controls.open_externally(*url, reply);
  } else {
    // An unknown name under the prefix has had no answer yet, so the caller is free to give one.
    return false;
  }
  return true;
}

}  // namespace mirelvanta::shell
