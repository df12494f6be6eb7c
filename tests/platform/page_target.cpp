// A browser for reading a page's address through the accessibility bus: a first window with one web
// document, and the window in use with two, one naming its address "DocURL" as Firefox does, one
// "URI" as Chromium-family browsers and WebKit do. It prints "ready" once the second has the focus.
#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace {

// A web document's element: the widget's "attribute" and "address" data name its one document
// attribute.
struct VxPageAccessible {
  GtkWidgetAccessible parent;
};
struct VxPageAccessibleClass {
  GtkWidgetAccessibleClass parent_class;
};

const gchar* vx_page_attribute(AtkDocument* document, const gchar* name) {
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(document));
  if (!widget) return nullptr;
  const auto* attribute = static_cast<const gchar*>(g_object_get_data(G_OBJECT(widget), "attribute"));
  if (!attribute || g_strcmp0(attribute, name) != 0) return nullptr;
  return static_cast<const gchar*>(g_object_get_data(G_OBJECT(widget), "address"));
}

void vx_page_document_init(AtkDocumentIface* iface) { iface->get_document_attribute_value = vx_page_attribute; }

G_DEFINE_TYPE_WITH_CODE(VxPageAccessible, vx_page_accessible, GTK_TYPE_WIDGET_ACCESSIBLE,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_DOCUMENT, vx_page_document_init))

void vx_page_accessible_initialize(AtkObject* object, gpointer data) {
  ATK_OBJECT_CLASS(vx_page_accessible_parent_class)->initialize(object, data);
  atk_object_set_role(object, ATK_ROLE_DOCUMENT_WEB);
}
void vx_page_accessible_class_init(VxPageAccessibleClass* klass) {
  ATK_OBJECT_CLASS(klass)->initialize = vx_page_accessible_initialize;
}
void vx_page_accessible_init(VxPageAccessible*) {}

struct VxPage {
  GtkDrawingArea parent;
};
struct VxPageClass {
  GtkDrawingAreaClass parent_class;
};
G_DEFINE_TYPE(VxPage, vx_page, GTK_TYPE_DRAWING_AREA)
void vx_page_class_init(VxPageClass* klass) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), vx_page_accessible_get_type());
}
void vx_page_init(VxPage*) {}

GtkWidget* page(const char* attribute, const char* address) {
  GtkWidget* w = GTK_WIDGET(g_object_new(vx_page_get_type(), nullptr));
  gtk_widget_set_size_request(w, 200, 100);
  g_object_set_data(G_OBJECT(w), "attribute", const_cast<char*>(attribute));
  g_object_set_data(G_OBJECT(w), "address", const_cast<char*>(address));
  return w;
}

GtkWidget* browser_window(const char* title) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return window;
}

// Ready once both windows show and the meeting's window has the focus.
gboolean page_shown(gpointer meet) {
  if (!gtk_widget_get_mapped(GTK_WIDGET(meet)) || !gtk_window_is_active(GTK_WINDOW(meet))) return G_SOURCE_CONTINUE;
  std::printf("ready\n");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // The first window, behind the one in use.
  GtkWidget* inbox = browser_window("Inbox - Browser");
  gtk_container_add(GTK_CONTAINER(inbox), page("DocURL", "https://mail.example/inbox"));
  gtk_widget_show_all(inbox);
  GtkWidget* meet = browser_window("Meet - Browser");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_container_add(GTK_CONTAINER(box), page("DocURL", "https://meet.google.com/abc-defg-hij"));
  gtk_container_add(GTK_CONTAINER(box), page("URI", "https://app.zoom.us/wc/123/join"));
  gtk_container_add(GTK_CONTAINER(meet), box);
  gtk_widget_show_all(meet);
  gtk_window_present(GTK_WINDOW(meet));
  g_timeout_add(50, page_shown, meet);
  gtk_main();
  return 0;
}
