// A small window at the screen's bottom-left corner that offers one link (its argument) for dragging,
// as a browser's address bar or a file manager would: the drop tests drag it onto the app's window.
// Prints "ready" once the window is shown.

#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string g_link;

void give_link(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer) {
  if (info == 0) {
    std::string uris = g_link + "\r\n";
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(uris.data()), static_cast<gint>(uris.size()));
  } else {
    gtk_selection_data_set_text(data, g_link.c_str(), -1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: e2e_drag_source LINK\n");
    return 2;
  }
  g_link = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "e2e drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), 0, 640);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0},
                              {const_cast<gchar*>("text/plain"), 0, 1}};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, targets, 2,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK | GDK_ACTION_MOVE));
  g_signal_connect(area, "drag-data-get", G_CALLBACK(give_link), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  g_idle_add(
      [](gpointer) -> gboolean {
        std::printf("ready\n");
        std::fflush(stdout);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}
