/*
 * Runs the desktop window on GTK 3 with a WebKitGTK view inside it. run starts the GApplication,
 * whose command-line signal builds the window on the first launch and raises it on later ones.
 * Messages for the page go from emit_to_all and console_record through post_to_main to deliver,
 * where delivery_ takes them along with the verdict on the page's address. Window signals keep
 * normal_state_, maximized_ and fullscreen_ current, and save_state writes them once, before the
 * window is destroyed.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <glib-unix.h>

#include <csignal>

#include "settings/build_settings.hpp"
#include "shell/gtk/gtk_rendering.hpp"
#include "shell/links.hpp"
#include "shell/page_messages.hpp"

namespace mirelvanta::shell::gtk {

namespace {

// Returning G_SOURCE_REMOVE makes the idle source run once. The task is not freed here; that is
// left to delete_posted.
gboolean run_posted(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, so the task is freed even if the source goes away
// without having run.
void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// A missing asset gives an empty text, and the view is then still built, with an empty script in
// the bridge's place.
std::string bridge_script_text() {
  const auto* asset = find_asset(embedded_bridge_scripts(), "/bridge.js");
  if (asset == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(asset->data), asset->size);
}

}  // namespace

// A caller inside the running main loop has its task finished before this returns, so it must be
// ready for the effects at once. A caller elsewhere gets the task queued, in order with the others
// queued here.
void post_to_main(std::function<void()> task) {
  // Not g_main_context_invoke: from another thread it may run the task right there, whenever it can
  // acquire the main context between two iterations of the loop.
  if (g_main_context_is_owner(g_main_context_default())) {
    task();
    return;
  }
  // The task moves to the heap because it outlives this call. The priority is the default one, not
  // the lower one usual for idle sources, so that a stream of redraws does not hold the task back.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)), delete_posted);
}

GtkShell::GtkShell(ShellConfig config, ShellHandlers handlers)
    : config_(std::move(config)), handlers_(std::move(handlers)) {}

// The callback given to claim_single_instance captures this, so the fallback instance goes first,
// while the other members still exist.
GtkShell::~GtkShell() {
  fallback_primary_.reset();
  if (app_ != nullptr) g_object_unref(app_);
}

// Blocks until the application ends. HandedOver means that another instance took the arguments;
// neither the setup nor the exit handler has run then.
RunResult GtkShell::run(const std::vector<std::string>& args) {
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE);
  GError* error = nullptr;
  // The connection is opened only to learn whether a session bus exists, and its reference is
  // dropped at once.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) {
    g_object_unref(bus);
  } else {
    // Without a session bus GApplication cannot tell a second launch: a lock and a socket do.
    log::warn(kLogTarget, std::string("No session bus, using the single-instance fallback: ") +
                              (error != nullptr ? error->message : "unknown error"));
    g_clear_error(&error);
    // With this flag GApplication does not look for another instance, so every process would be a
    // first one; the claim below decides instead.
    flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    auto dir = fallback_instance_dir(config_.app_id);
    if (!dir) {
      log::warn(kLogTarget, "Single instance unavailable: " + dir.error());
    } else {
      // second_launch touches GTK, so the arguments are moved into a task for the main thread and
      // not handled in the callback.
      auto claim = claim_single_instance(*dir, config_.app_id, args, [this](std::vector<std::string> handed) {
        post_to_main([this, handed = std::move(handed)] { second_launch(handed); });
      });
      if (!claim) {
        log::warn(kLogTarget, "Single instance unavailable: " + claim.error());
      } else if (std::holds_alternative<HandedOver>(*claim)) {
        // Leaves before app_ is created, so a second launch shows no window.
        return {RunOutcome::HandedOver, 0};
      } else {
        // Held as a member so that the instance lives until the destructor and not just to the end
        // of this block.
        fallback_primary_ = std::move(std::get<std::unique_ptr<PrimaryInstance>>(*claim));
      }
    }
  }

  app_ = gtk_application_new(config_.app_id.c_str(), flags);
  // In the instance that owns the bus name this signal also fires for launches made by other
  // processes.
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
  // GLib passes these signals on through the main loop and not inside the signal handler itself,
  // which is why on_unix_signal may lead to GTK calls.
  guint term = g_unix_signal_add(SIGTERM, on_unix_signal, this);
  guint interrupt = g_unix_signal_add(SIGINT, on_unix_signal, this);

  // GApplication wants writable, zero-terminated strings. The pointers in argv lead into
  // argv_text, so neither vector may change until the run is over. The closing null is not
  // counted: two arguments make three entries and a count of 2.
  std::vector<std::string> argv_text = args;
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(app_), static_cast<int>(argv_text.size()), argv.data());
  // on_unix_signal keeps its sources alive, so both ids are still valid here. They carry this and
  // must not stay behind in the main context.
  g_source_remove(term);
  g_source_remove(interrupt);

  if (!launched_) {
    // The command line went to the instance that owns the bus name.
    return {RunOutcome::HandedOver, status};
  }
  // The main loop has ended by now, so a task posted to it from another thread during this handler
  // is not run by it.
  if (handlers_.exit) handlers_.exit();
  return {restart_requested_ ? RunOutcome::RestartRequested : RunOutcome::Finished, status};
}

// Serves the process's own launch and those forwarded over the bus; launched_ tells them apart.
// The value returned becomes the exit status of the process that was launched.
gint GtkShell::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  if (!self->launched_) {
    self->first_launch(args);
  } else {
    self->second_launch(args);
  }
  return 0;
}

// setup runs before the window exists, so what it prepares is in place when the page starts to
// load. Deep links come last, once the window is built.
void GtkShell::first_launch(const std::vector<std::string>& args) {
  launched_ = true;
  if (handlers_.setup) handlers_.setup();
  build_window();
  // The low priority lets pending events and drawing go first, so ready is called from the loop
  // and not from within the command-line signal. ready_sent_ limits it to one call.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkShell*>(data);
        if (!self->ready_sent_) {
          self->ready_sent_ = true;
          if (self->handlers_.ready) self->handlers_.ready();
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  if (handlers_.deep_links != nullptr) {
    for (const auto& link : deep_links_in(args, config_.deep_link_scheme)) handlers_.deep_links->handle_deep_link(link);
  }
}

// Links are handled even when the window is already gone; only raising it needs window_.
void GtkShell::second_launch(const std::vector<std::string>& args) {
  if (handlers_.deep_links != nullptr) {
    for (const auto& link : deep_links_in(args, config_.deep_link_scheme)) handlers_.deep_links->handle_deep_link(link);
  }
  if (window_ != nullptr) {
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
  }
}

// The signals are connected before apply_saved_state, so the events caused by restoring a
// maximised window already reach on_window_state, which sets maximized_. The page is loaded last,
// into a window that is on show.
void GtkShell::build_window() {
  const auto& wc = config_.window;
  window_ = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_window_set_title(window_, wc.title.c_str());
  gtk_window_set_role(window_, wc.label.c_str());
  gtk_window_set_decorated(window_, wc.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(window_, wc.resizable ? TRUE : FALSE);
  gtk_window_set_deletable(window_, wc.closable ? TRUE : FALSE);
  gtk_window_set_default_size(window_, wc.width, wc.height);
  // NOLINTNEXTLINE(bugprone-invalid-enum-default-initialization): the gravity is read only with GDK_HINT_WIN_GRAVITY
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, wc.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  // Gives save_state a size to write if the window is maximised or fullscreen before on_configure
  // has seen it at its normal size.
  normal_state_.width = wc.width;
  normal_state_.height = wc.height;
  normal_state_.decorations = wc.decorations;

  accel_group_ = gtk_accel_group_new();
  gtk_window_add_accel_group(window_, accel_group_);
  layout_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), layout_);
  view_ = build_web_view();
  // Packed from the end and expanding, the view takes whatever height is left by widgets packed
  // from the start.
  gtk_box_pack_end(GTK_BOX(layout_), GTK_WIDGET(view_), TRUE, TRUE, 0);

  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active_changed), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  apply_saved_state();
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  gtk_window_present(window_);

  if (config_.dev_server_url) {
    webkit_web_view_load_uri(view_, config_.dev_server_url->c_str());
  } else {
    webkit_web_view_load_uri(view_, std::string(kStartPage).c_str());
  }
}

// Builds for the local service trust its one certificate for 127.0.0.1 and nothing else beyond the
// system store, so that the page reaches the service over https and wss with the CSP unchanged.
void GtkShell::allow_service_certificate(WebKitWebContext* context) {
  std::string path{settings::service_certificate_file()};
  if (path.empty()) return;
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(path.c_str(), &error);
  if (certificate == nullptr) {
    // A certificate that cannot be read is not fatal: the view is still built and relies on the
    // system store alone.
    log::warn(kLogTarget, "Service certificate not trusted: " + path + ": " + (error ? error->message : "unreadable"));
    if (error) g_error_free(error);
    return;
  }
  webkit_web_context_allow_tls_certificate_for_host(context, certificate, kServiceCertificateHost);
  g_object_unref(certificate);
}

// The context and the content manager can only be given to a WebKit view when it is created, so
// schemes, certificate, scripts and message handler are set up on them first. The view returned is
// a floating widget, which the box in build_window takes over.
WebKitWebView* GtkShell::build_web_view() {
  // Before the web process starts: without a GPU its layers are painted on the CPU.
  if (choose_layer_painting()) log::info(kLogTarget, "No GPU render node: the web view paints on the CPU");
  auto data = (config_.data_dir / "webview").string();
  auto cache = (config_.data_dir / "webview-cache").string();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  // The context keeps its own reference to the data manager, so ours can go.
  g_object_unref(data_manager);
  register_schemes(context);
  allow_service_certificate(context);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto bridge = bridge_script_text();
  // At document start the bridge is there before the page's own scripts run; limited to the top
  // frame, it does not reach embedded frames.
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (config_.test_script) {
    WebKitUserScript* test = webkit_user_script_new(config_.test_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, test);
    webkit_user_script_unref(test);
  }
  // The detail after the two colons limits the signal to this one handler name. It is connected
  // before the name is registered, so that no early message is lost.
  std::string signal = "script-message-with-reply-received::" + std::string(kMessageHandlerName);
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, std::string(kMessageHandlerName).c_str(),
                                                                         nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  // The view holds its own references to both objects from here on.
  g_object_unref(content);
  g_object_unref(context);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_mediasource(settings, TRUE);
  // Media may start without a click, while windows that a script opens without one are refused.
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  // 2D canvases in memory rather than on the GPU: every canvas of the realtime path is read back
  // each frame (JPEG encoding, the camera feed), and where GL is software (no GPU) a GPU canvas costs
  // the web process several times as much CPU, starving the live path.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  // The feature is looked up by its identifier, so where WebKit does not list it the loop changes
  // nothing. The features belong to the list, which is released only after the loop.
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == "CanvasUsesAcceleratedDrawing") {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
  if (config_.test_script) {
    // Test runs get WebKit's mock cameras and microphones unless real ones are asked for.
    webkit_settings_set_enable_mock_capture_devices(settings, config_.test_real_cameras ? FALSE : TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
  // Without a drop target on the widget, files dragged onto the view are not offered to the page.
  if (!config_.window.file_drop) gtk_drag_dest_unset(GTK_WIDGET(view));
  return view;
}

// A file that fails to load is logged and an absent state is passed over in silence; both leave
// the window as configured. Must run before the window is shown, because the default size counts
// only then.
void GtkShell::apply_saved_state() {
  auto loaded = load_window_state(config_.window_state_file, config_.window.label);
  if (!loaded) {
    log::warn(kLogTarget, "Ignoring the saved window state: " + loaded.error());
    return;
  }
  if (!*loaded) return;
  std::vector<Rect> monitors;
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    monitors.push_back({area.x, area.y, area.width, area.height});
  }
  // The monitors of this moment are passed in, since the saved position may belong to a screen
  // that is no longer connected.
  auto state = fit_window_state(**loaded, config_.window.min_width, config_.window.min_height, monitors);
  gtk_window_set_default_size(window_, state.width, state.height);
  normal_state_.width = state.width;
  normal_state_.height = state.height;
  // A position counts only when both coordinates are known; otherwise the placement chosen in
  // build_window stands. Centring is switched off first so that it does not override the move.
  if (state.x && state.y) {
    gtk_window_set_position(window_, GTK_WIN_POS_NONE);
    gtk_window_move(window_, *state.x, *state.y);
    normal_state_.x = state.x;
    normal_state_.y = state.y;
  }
  if (state.decorations != config_.window.decorations) gtk_window_set_decorated(window_, state.decorations);
  normal_state_.decorations = state.decorations;
  // The normal size was set above, so leaving the maximised state returns to it. maximized_ is not
  // set here: on_window_state does that once the window system reports the change.
  if (state.maximized) gtk_window_maximize(window_);
  if (state.fullscreen) gtk_window_fullscreen(window_);
  // A window remembered as hidden is still shown: nothing else could bring it back.
}

// The first call wins, as on_delete and quit can both come past while the application closes. The
// window must still exist, because its position and size are read from it.
void GtkShell::save_state() {
  if (window_ == nullptr || state_saved_) return;
  state_saved_ = true;
  WindowState state = normal_state_;
  // A maximised or fullscreen window keeps the geometry last seen in its normal state. A 1200 by
  // 800 window maximised to 1920 by 1080 is saved as 1200 by 800 with maximized set, so it can
  // shrink back after the next start.
  if (!maximized_ && !fullscreen_) {
    int x = 0;
    int y = 0;
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &state.width, &state.height);
    state.x = x;
    state.y = y;
  }
  state.maximized = maximized_;
  state.fullscreen = fullscreen_;
  state.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  state.decorations = gtk_window_get_decorated(window_);
  auto saved = save_window_state(config_.window_state_file, config_.window.label, state);
  if (!saved) log::warn(kLogTarget, "Failed to save the window state: " + saved.error());
}

// May be called from any thread. The state is saved before the window is destroyed, because
// on_destroy clears window_ and save_state would then do nothing. A window that is already closed
// only skips that part.
void GtkShell::quit() {
  post_to_main([this] {
    if (window_ != nullptr) {
      save_state();
      gtk_widget_destroy(GTK_WIDGET(window_));
    }
    if (app_ != nullptr) g_application_quit(G_APPLICATION(app_));
  });
}

gboolean GtkShell::on_unix_signal(gpointer data) {
  static_cast<GtkShell*>(data)->quit();
  // Keeping the source lets a repeated signal arrive here too, and leaves its id valid for run to
  // remove.
  return G_SOURCE_CONTINUE;
}

// Saves while the window can still be measured. FALSE lets GTK go on to destroy it, which leads to
// on_destroy.
gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkShell*>(data)->save_state();
  return FALSE;
}

// The child widgets go with the window. The cleared pointers are what emit_resized, run_script and
// page_is_trusted test, so a task that arrives late finds null and not a dead widget.
void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->menubar_ = nullptr;
  self->layout_ = nullptr;
}

// Fires for moves as well as resizes. Moving a 1280 by 800 window from x 100 to x 140 updates
// normal_state_ but sends the page nothing, because the size is unchanged. FALSE leaves the event
// to GTK's own handling.
gboolean GtkShell::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (!self->maximized_ && !self->fullscreen_) {
    int x = 0;
    int y = 0;
    gtk_window_get_position(self->window_, &x, &y);
    gtk_window_get_size(self->window_, &self->normal_state_.width, &self->normal_state_.height);
    self->normal_state_.x = x;
    self->normal_state_.y = y;
  }
  if (event->width != self->last_width_ || event->height != self->last_height_) {
    self->last_width_ = event->width;
    self->last_height_ = event->height;
    self->emit_resized();
  }
  return FALSE;
}

// Other state bits, such as focus, raise this event too, so the page is told only when one of
// these two flags changes. on_configure and save_state rely on the flags to know whether the
// geometry is the normal one.
gboolean GtkShell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  bool fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (maximized != self->maximized_ || fullscreen != self->fullscreen_) {
    self->maximized_ = maximized;
    self->fullscreen_ = fullscreen;
    self->emit_resized();
  }
  return FALSE;
}

void GtkShell::on_active_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (self->window_ == nullptr) return;
  // The comparison turns GTK's integer gboolean into a bool, so the JSON says true or false and
  // not 1 or 0.
  nlohmann::ordered_json payload{{"focused", gtk_window_is_active(self->window_) != 0}};
  if (auto sent = self->emit_to_all("shell://window-focus", payload); !sent) {
    log::warn(kLogTarget, "shell://window-focus: " + sent.error());
  }
}

// Both on_configure and on_window_state end here, so maximising can send two events, one for the
// flag and one for the new size.
void GtkShell::emit_resized() {
  if (window_ == nullptr) return;
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_, &width, &height);
  nlohmann::ordered_json payload{
      {"width", width}, {"height", height}, {"maximized", maximized_}, {"fullscreen", fullscreen_}};
  if (auto sent = emit_to_all("shell://window-resized", payload); !sent) {
    log::warn(kLogTarget, "shell://window-resized: " + sent.error());
  }
}

// Tells delivery_ when a load starts and when it has finished; the stages between are ignored.
// Trust is judged again at the end, because the address may have changed with the load.
void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    self->delivery_.loading();
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  // The restarted mark is for the one document loaded after the crash; a later load is a new start.
  if (self->restarted_mark_ != nullptr) {
    // Removing the script affects only documents loaded later; the present page keeps the variable
    // it was given.
    webkit_user_content_manager_remove_script(webkit_web_view_get_user_content_manager(view), self->restarted_mark_);
    webkit_user_script_unref(self->restarted_mark_);
    self->restarted_mark_ = nullptr;
  }
  // What came while the page was loading reaches it now, in order; the listeners it registered at the
  // start of the document see it.
  self->delivery_.loaded(self->page_is_trusted());
}

// Trust is judged at the time of this call. The script is moved into the closure so that it lives
// until delivery_ runs it, and run_script then checks once more that there is a view.
void GtkShell::deliver(std::string script) {
  delivery_.deliver([this, script = std::move(script)] { run_script(script); }, page_is_trusted());
}

void GtkShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                         gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  log::warn(kLogTarget, std::string("The web view's process ended (") +
                            (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory") + "), reloading");
  if (self->handlers_.page_ended) self->handlers_.page_ended();
  // The reloaded page learns that it replaces a page that ended, and restores what that page had
  // open from its own record (docs/desktop.md). Only the host knows the difference from a new start.
  if (self->restarted_mark_ == nullptr) {
    self->restarted_mark_ =
        webkit_user_script_new("window.__MIRELVANTA_VIEW_RESTARTED__ = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), self->restarted_mark_);
  }
  webkit_web_view_reload(view);
}

gboolean GtkShell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // The event is copied because GTK's own is not valid after the handler, while the page asks for
  // a drag later. Double clicks have another event type and are not recorded. FALSE lets the page
  // receive the press as well.
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) self->last_press_ = *event;
  return FALSE;
}

// Nothing waits for the result: with no callback given, an error in the script is not reported
// back here.
void GtkShell::run_script(const std::string& script) {
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Success means that the event was handed on, not that the page has received it. The payload is
// turned into text on the caller's thread, so the reference need not outlive the call, and a
// failure there comes back as the error.
std::expected<void, std::string> GtkShell::emit_to_all(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string script;
  try {
    script = event_script(event, payload);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("serialise event payload: ") + e.what());
  }
  // Events are for the UI's own page only.
  post_to_main([this, script = std::move(script)]() mutable { deliver(std::move(script)); });
  return {};
}

// The script is built before posting, so the text behind line need not outlive the call.
void GtkShell::console_record(log::Level level, std::string_view line) {
  post_to_main([this, script = console_script(level, line)]() mutable { deliver(std::move(script)); });
}

// Without a view or an address the answer is no. Otherwise is_app_page compares the view's current
// address with the app's origin and the development server.
bool GtkShell::page_is_trusted() const {
  if (view_ == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr) return false;
  return is_app_page(uri, config_.dev_server_url);
}

}  // namespace mirelvanta::shell::gtk

namespace mirelvanta::shell {

std::expected<std::unique_ptr<Shell>, ShellError> make_gtk_shell(ShellConfig config, ShellHandlers handlers) {
  // gtk_init_check reports a missing display, where gtk_init would end the program. It must
  // succeed before GtkShell creates any widget.
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(ShellError{"cannot open a display (is DISPLAY set?)"});
  }
  // The page comes either from the assets or from the development server, so one of them must be
  // given.
  if (config.assets == nullptr && !config.dev_server_url) return std::unexpected(ShellError{"no UI to show"});
  return std::make_unique<gtk::GtkShell>(std::move(config), std::move(handlers));
}

}  // namespace mirelvanta::shell
