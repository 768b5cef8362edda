// A desktop peer for the shell's drag tests, in a window of its own titled
// after its mode:
//   drag-helper source-files PATH...  offers the files (text/uri-list) to drag from it
//   drag-helper source-text TEXT      offers plain text
//   drag-helper target                takes drops and prints "uri URI" per file
//                                     (or "text TEXT"), one line each, flushed
// It prints "ready" once its window is mapped.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> uris;
std::string text;

void OnDataGet(GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint info, guint, gpointer) {
  if (info == 1) {
    std::vector<gchar*> list;
    for (auto& u : uris) list.push_back(u.data());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(sel, list.data());
  } else {
    gtk_selection_data_set_text(sel, text.c_str(), -1);
  }
}

void OnDataReceived(GtkWidget*, GdkDragContext* c, gint, gint, GtkSelectionData* sel, guint info, guint time,
                    gpointer) {
  if (info == 1) {
    gchar** got = gtk_selection_data_get_uris(sel);
    for (gchar** u = got; u && *u; u++) std::printf("uri %s\n", *u);
    if (!got || !got[0]) std::printf("uri-list empty\n");
    g_strfreev(got);
  } else if (guchar* t = gtk_selection_data_get_text(sel)) {
    std::printf("text %s\n", reinterpret_cast<char*>(t));
    g_free(t);
  }
  std::fflush(stdout);
  gtk_drag_finish(c, TRUE, FALSE, time);
}

gboolean OnMapped(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::string mode = argc > 1 ? argv[1] : "";
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), ("drag-helper " + mode).c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), 300, 300);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkTargetEntry uriTarget = {const_cast<gchar*>("text/uri-list"), 0, 1};
  GtkTargetEntry textTarget = {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 2};
  if (mode == "source-files" || mode == "source-text") {
    if (mode == "source-files") {
      for (int i = 2; i < argc; i++) {
        gchar* u = g_filename_to_uri(argv[i], nullptr, nullptr);
        if (u) uris.push_back(u);
        g_free(u);
      }
      gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uriTarget, 1, GDK_ACTION_COPY);
    } else {
      text = argc > 2 ? argv[2] : "";
      gtk_drag_source_set(box, GDK_BUTTON1_MASK, &textTarget, 1, GDK_ACTION_COPY);
      gtk_drag_source_add_text_targets(box);
    }
    g_signal_connect(box, "drag-data-get", G_CALLBACK(OnDataGet), nullptr);
  } else if (mode == "target") {
    GtkTargetEntry targets[] = {uriTarget, textTarget};
    gtk_drag_dest_set(box, GTK_DEST_DEFAULT_ALL, targets, 2, GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE));
    g_signal_connect(box, "drag-data-received", G_CALLBACK(OnDataReceived), nullptr);
  } else {
    std::fprintf(stderr, "usage: drag-helper source-files PATH... | source-text TEXT | target\n");
    return 2;
  }
  g_signal_connect(win, "map-event", G_CALLBACK(OnMapped), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
