// Page calls: routing, the shell's own operations, the menu, message boxes and the opener.

#include <jsc/jsc.h>

#include <memory>

#include "shell/gtk/gtk_accelerator.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/links.hpp"
#include "shell/page_messages.hpp"
#include "shell/page_policy.hpp"

namespace mirelvanta::shell::gtk {

namespace {

using Json = nlohmann::ordered_json;
// What the page sent: a call's arguments.
using Args = nlohmann::json;

// One page call waiting for its answer. The answer may come from any thread; it is delivered on the
// main thread. A call dropped without an answer rejects rather than hanging the page.
class PendingReply {
 public:
  // Both pointers arrive borrowed from WebKit's signal, so each gets a reference of its own here.
  // That keeps the reply and its context alive after the signal handler returns, until `release`
  // gives them back.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // Not copyable, because the destructor gives back one reference to each pointer and a copy would
  // give back the same ones again. Sharing goes through the shared_ptr in `make_reply`.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // The exchange both tests and claims the answer, so an `answer` call and this destructor can't
    // both reply. The tasks below capture the plain pointers rather than `this`, which is gone by
    // the time they run.
    if (!answered_.exchange(true)) {
      post_to_main([reply = reply_, context = context_] {
        webkit_script_message_reply_return_error_message(reply,
                                                         error_reply_text(Json("the call was dropped")).c_str());
        release(reply, context);
      });
    } else {
      // Already answered: only this object's own references are left to give back. That too is
      // posted, since the last copy of the reply function may be dropped on a worker thread.
      auto* reply = reply_;
      auto* context = context_;
      post_to_main([reply, context] { release(reply, context); });
    }
  }

  void answer(CommandResult result) {
    // The first answer wins; a second one from any thread is silently discarded, so the page's
    // promise is settled once.
    if (answered_.exchange(true)) return;
    // The answer holds references of its own, whatever order it and the release run in.
    auto* reply = webkit_script_message_reply_ref(reply_);
    auto* context = JSC_CONTEXT(g_object_ref(context_));
    post_to_main([reply, context, result = std::move(result)] {
      if (result) {
        // The replace handler swaps invalid UTF-8 for the replacement character; the default
        // handler would throw, here inside a main-loop task. Text that still makes no value goes
        // to the error branch below, so the page gets a rejection instead of silence.
        auto text = result->dump(-1, ' ', false, Json::error_handler_t::replace);
        JSCValue* value = jsc_value_new_from_json(context, text.c_str());
        if (value != nullptr) {
          webkit_script_message_reply_return_value(reply, value);
          g_object_unref(value);
        } else {
          webkit_script_message_reply_return_error_message(reply,
                                                           error_reply_text(Json("unreadable reply")).c_str());
        }
      } else {
        webkit_script_message_reply_return_error_message(reply, error_reply_text(result.error()).c_str());
      }
      release(reply, context);
    });
  }

 private:
  static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

ReplyFn make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  // ReplyFn must be copyable while PendingReply is not, so all copies share one. When the last
  // copy is destroyed without a call, the PendingReply destructor rejects the page's promise.
  auto pending = std::make_shared<PendingReply>(reply, context);
  return [pending](CommandResult result) { pending->answer(std::move(result)); };
}

CommandResult fail(std::string message) { return std::unexpected(Json(std::move(message))); }

}  // namespace

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // The reply is wrapped before any check, so each way out of this handler either answers or, by
  // dropping `answer`, rejects. Returning TRUE tells WebKit the message was handled and that the
  // answer may come later.
  ReplyFn answer = make_reply(reply, jsc_value_get_context(value));
  // Checked before the value is looked at: a foreign page gets the same refusal whatever it sent,
  // and its text is never parsed.
  if (!self->page_is_trusted()) {
    answer(fail("not permitted: the page is not the application's own"));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    answer(fail("invalid call: expected the JSON text of a call"));
    return TRUE;
  }
  // The converted string belongs to the caller, so it is freed as soon as it has been parsed,
  // ahead of the error return.
  gchar* text = jsc_value_to_string(value);
  auto call = parse_page_call(text);
  g_free(text);
  if (!call) {
    answer(fail(call.error()));
    return TRUE;
  }
  // `answer` is passed by const reference, so it is still usable when the shell does not know the
  // operation. A prefixed name that comes back false therefore goes on to the command handler like
  // any other call.
  if (call->name.starts_with(kShellOperationPrefix) && self->run_shell_operation(call->name, call->args, answer)) {
    return TRUE;
  }
  if (!self->handlers_.command) {
    answer(fail("unknown command `" + call->name + "`"));
    return TRUE;
  }
  self->handlers_.command(std::move(call->name), std::move(call->args), std::move(answer));
  return TRUE;
}

bool GtkShell::run_shell_operation(const std::string& name, const Args& args, const ReplyFn& reply) {
  // Without a test script this name gets no special treatment and goes on to the shared operations
  // below. The reply's JSON is built before the counters are cleared, so it covers what happened
  // since the previous call: 4 requests totalling 10 ms give a mean of 2.5, and no requests give 0
  // rather than a division by zero.
  if (name == "shell:test_frame_stats" && config_.test_script) {
    // Test builds with a page script only: what the `vcam` requests so far cost the host; resets.
    auto ms = [](std::chrono::nanoseconds t) { return std::chrono::duration<double, std::milli>(t).count(); };
    const auto& stats = frame_stats_;
    reply(Json{{"requests", stats.requests},
               {"meanMs", stats.requests > 0 ? ms(stats.total) / static_cast<double>(stats.requests) : 0.0},
               {"longestMs", ms(stats.longest)},
               {"largestBufferBytes", stats.largest_buffer}});
    frame_stats_ = {};
    return true;
  }
  return shell::run_shell_operation(name, args, *this, reply, "linux", config_.window.title);
}

// This asks for a close as the title bar's button does, so a delete-event handler can still step
// in; it does not destroy the window directly.
void GtkShell::close_window() { gtk_window_close(window_); }
void GtkShell::minimize() { gtk_window_iconify(window_); }
void GtkShell::maximize() { gtk_window_maximize(window_); }
void GtkShell::unmaximize() { gtk_window_unmaximize(window_); }

void GtkShell::set_fullscreen(bool fullscreen) {
  if (fullscreen) {
    gtk_window_fullscreen(window_);
  } else {
    gtk_window_unfullscreen(window_);
  }
}

void GtkShell::start_drag() { start_window_drag(); }

void GtkShell::start_resize(WindowEdge edge) {
  GdkWindowEdge gdk_edge = GDK_WINDOW_EDGE_NORTH;
  switch (edge) {
    case WindowEdge::North: gdk_edge = GDK_WINDOW_EDGE_NORTH; break;
    case WindowEdge::South: gdk_edge = GDK_WINDOW_EDGE_SOUTH; break;
    case WindowEdge::East: gdk_edge = GDK_WINDOW_EDGE_EAST; break;
    case WindowEdge::West: gdk_edge = GDK_WINDOW_EDGE_WEST; break;
    case WindowEdge::NorthEast: gdk_edge = GDK_WINDOW_EDGE_NORTH_EAST; break;
    case WindowEdge::NorthWest: gdk_edge = GDK_WINDOW_EDGE_NORTH_WEST; break;
    case WindowEdge::SouthEast: gdk_edge = GDK_WINDOW_EDGE_SOUTH_EAST; break;
    case WindowEdge::SouthWest: gdk_edge = GDK_WINDOW_EDGE_SOUTH_WEST; break;
  }
  // GTK hands the drag to the window manager, which needs the button, root coordinates and
  // timestamp of a real press. With no press recorded there is nothing to continue, and the call
  // does nothing.
  if (window_ == nullptr || !last_press_) return;
  gtk_window_begin_resize_drag(window_, gdk_edge, static_cast<gint>(last_press_->button),
                               static_cast<gint>(last_press_->x_root), static_cast<gint>(last_press_->y_root),
                               last_press_->time);
}

std::optional<std::string> GtkShell::os_locale() const {
  // GLib lists the languages by preference and owns the array, so nothing is freed. Only the first
  // entry is used; a later one is not tried if the first can't be converted.
  const gchar* const* names = g_get_language_names();
  return names != nullptr && names[0] != nullptr ? bcp47_from_posix_locale(names[0]) : std::nullopt;
}

void GtkShell::restart() {
  // Set before `quit`, so that the flag already stands when the shutdown begins.
  restart_requested_ = true;
  quit();
}

// Passing the address of the parameter is enough: `open_link` copies the function before it
// returns.
void GtkShell::open_externally(const std::string& url, ReplyFn reply) { open_link(url, &reply); }

void GtkShell::start_window_drag() {
  if (window_ == nullptr || !last_press_) return;
  gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_->button), static_cast<gint>(last_press_->x_root),
                             static_cast<gint>(last_press_->y_root), last_press_->time);
}

namespace {

struct MenuActivation {
  GtkShell* shell;
  std::string id;
};

// Declared ahead because `build_item` and `add_items` call each other, one level of submenu at a
// time.
void add_items(GtkMenuShell* parent, const std::vector<MenuItem>& items, GtkAccelGroup* accel_group,
               const std::function<void(const std::string&)>& activate);

GtkWidget* build_item(const MenuItem& item, GtkAccelGroup* accel_group,
                      const std::function<void(const std::string&)>& activate) {
  if (item.separator) return gtk_separator_menu_item_new();
  GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
  gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
  // An item with children returns here, before any handler is connected, so opening a submenu
  // never reports a choice.
  if (item.items) {
    GtkWidget* submenu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(submenu), accel_group);
    add_items(GTK_MENU_SHELL(submenu), *item.items, accel_group, activate);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
    return widget;
  }
  if (item.accelerator) {
    // Shown next to the item only: the page's own keyboard shortcuts handle the key. A bound
    // accelerator would take the key before the page saw it, and a shortcut would then have two
    // owners (the menu opening what the page's key toggles).
    guint key = 0;
    auto mods = static_cast<GdkModifierType>(0);  // no modifiers: a flag set, of which zero is the empty one
    gtk_accelerator_parse(gtk_accelerator_text(*item.accelerator).c_str(), &key, &mods);
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
    // A text GTK can't parse leaves `key` at 0; the item then shows no shortcut but still works.
    if (key != 0 && GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
  }
  // The handler owns copies of `activate` and the id, since the MenuItem need not outlive this
  // call. The closure's destroy notify deletes them when the widget goes.
  auto* callback = new std::function<void()>([activate, id = item.id] { activate(id); });
  g_signal_connect_data(
      widget, "activate",
      G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }), callback,
      +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags{});
  return widget;
}

void add_items(GtkMenuShell* parent, const std::vector<MenuItem>& items, GtkAccelGroup* accel_group,
               const std::function<void(const std::string&)>& activate) {
  for (const auto& item : items) gtk_menu_shell_append(parent, build_item(item, accel_group, activate));
}

}  // namespace

void GtkShell::set_menu(const std::vector<MenuItem>& items) {
  if (window_ == nullptr) return;
  // The old bar is cleared before the check for an empty list, so an empty list removes the menu.
  // The pointer is reset because the next call would otherwise destroy a dead widget.
  if (menubar_ != nullptr) {
    gtk_widget_destroy(menubar_);
    menubar_ = nullptr;
  }
  // Fresh accelerators for the fresh menu.
  gtk_window_remove_accel_group(window_, accel_group_);
  g_object_unref(accel_group_);
  accel_group_ = gtk_accel_group_new();
  gtk_window_add_accel_group(window_, accel_group_);
  if (items.empty()) return;
  menubar_ = gtk_menu_bar_new();
  add_items(GTK_MENU_SHELL(menubar_), items, accel_group_, [this](const std::string& id) { send_menu_choice(*this, id); });
  gtk_box_pack_start(GTK_BOX(layout_), menubar_, FALSE, FALSE, 0);
  gtk_widget_show_all(menubar_);
}

void GtkShell::show_message(const MessageRequest& request, ReplyFn reply) {
  const bool confirm = request.confirm;
  // The text goes through "%s", so a percent sign in the message is shown as it is and not read as
  // a format.
  GtkWidget* dialog = gtk_message_dialog_new(window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                             "%s", request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  if (confirm) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.value_or("_Cancel").c_str(), GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.value_or("_OK").c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // Lives as long as the signal connection. If the dialog is destroyed with its parent before a
  // response, this is deleted with the reply uncalled.
  struct Pending {
    ReplyFn reply;
    bool confirm;
  };
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        // An alert answers true however it was dismissed.
        pending->reply(Json(!pending->confirm || response == GTK_RESPONSE_OK));
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      new Pending{std::move(reply), confirm}, +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
      GConnectFlags{});
  gtk_widget_show_all(dialog);
}

void GtkShell::open_link(const std::string& uri, const ReplyFn* reply) {
  if (!opens_externally(uri)) {
    log::warn(kLogTarget, "Refused to open a link with the system handler: only http, https, mailto and tel are allowed");
    if (reply != nullptr) (*reply)(fail("only http, https, mailto and tel links can be opened"));
    return;
  }
  // The launch outlives this call, so the callback gets a heap copy and deletes it on both
  // outcomes. Without a reply it stays null, and a failure is only logged.
  auto* pending = reply != nullptr ? new ReplyFn(*reply) : nullptr;
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        auto* answer = static_cast<ReplyFn*>(data);
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          if (answer != nullptr) (*answer)(Json(nullptr));
        } else {
          std::string message = std::string("cannot open link: ") + (error != nullptr ? error->message : "unknown error");
          log::warn(kLogTarget, message);
          if (answer != nullptr) (*answer)(fail(message));
          g_clear_error(&error);
        }
        delete answer;
      },
      pending);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri_text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = uri_text != nullptr ? uri_text : "";
  // 0 means that no mouse button was involved, as when a link is followed from the keyboard. A
  // middle click (button 2) does not count as followed.
  const guint button = webkit_navigation_action_get_mouse_button(action);
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // A dropped link or file arrives as an "other" navigation, never as a followed link.
  const bool followed = (new_window || webkit_navigation_action_get_navigation_type(action) ==
                                           WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) &&
                        webkit_navigation_action_is_user_gesture(action) &&
                        (button == 0 || button == GDK_BUTTON_PRIMARY);
  switch (decide_navigation({uri, new_window, followed}, self->config_.dev_server_url)) {
    case NavigationVerdict::Load: return FALSE;
    case NavigationVerdict::OpenExternally: self->open_link(uri, nullptr); break;
    case NavigationVerdict::Refuse: break;
  }
  // Reached for refused links and for those handed to the system: the web view itself must load
  // neither. Returning FALSE instead would leave WebKit to its default handling.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean GtkShell::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* page = webkit_web_view_get_uri(view);
  auto grants = [&](PermissionKind kind) {
    return grants_permission(kind, page != nullptr ? page : "", self->config_.dev_server_url);
  };
  bool allowed = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    // One request may ask for the camera and the microphone together: each must be granted.
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const bool video = webkit_user_media_permission_is_for_video_device(media) != 0;
    const bool audio = webkit_user_media_permission_is_for_audio_device(media) != 0;
    // A request for both devices with only the camera granted is denied as a whole. One that names
    // neither device is denied too, because the first condition fails.
    allowed = (video || audio) && (!video || grants(PermissionKind::Camera)) &&
              (!audio || grants(PermissionKind::Microphone));
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    allowed = grants(PermissionKind::MediaDeviceInfo);
  } else {
    allowed = grants(PermissionKind::Other);
  }
  if (allowed) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  // The decision has been made either way, so WebKit must not apply its own default.
  return TRUE;
}

}  // namespace mirelvanta::shell::gtk
