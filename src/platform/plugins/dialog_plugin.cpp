// The "dialog" plugin: message boxes and file choosers as GTK dialogs over
// the main window. They run without a nested loop: the reply goes out when
// the user answers.
//
// message {message, title?, kind?: "info"|"warning"|"error",
//          buttons?: "Ok"|"OkCancel"|"YesNo"|"YesNoCancel"|{ok, cancel?, no?},
//          okLabel?, cancelLabel?}  -> the label of the button chosen
// open {title?, defaultPath?, directory?, multiple?, filters?: [{name, extensions}]}
//      -> null (cancelled), a path, or a list of paths when `multiple`
// save {title?, defaultPath?, filters?} -> null or a path

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/app.hpp"
#include "platform/plugins/framework_plugins.hpp"

namespace tirn::platform::plugins {

namespace {

// One button of a message dialog. List order is the order in which buttons are added to the
// dialog, and the last entry becomes the default.
struct Button {
  std::string label;  // shown, and the reply
  int response;       // GTK response id
};

// What a dialog needs to answer its call after invoke has returned. It lives on the heap, owned by
// the signal connection that connect_response makes. The file choosers use just `call` and
// `multiple`.
struct Pending {
  CallPtr call;
  std::vector<Button> buttons;
  std::string on_close;  // the reply when the dialog is closed without a button
  bool multiple = false;
};

// The application's own window that is shown, for the dialog to sit on.
GtkWindow* parent_window() {
  GList* all = gtk_window_list_toplevels();
  // Stays null when no window qualifies; the dialog then opens without a parent.
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    // Skips open dialogs, so that one never becomes the parent of the next, and popup windows such
    // as menus.
    if (GTK_IS_DIALOG(w) || gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL) continue;
    if (gtk_widget_get_visible(GTK_WIDGET(w))) {
      found = w;
      break;
    }
  }
  // Frees the list nodes only; the windows still belong to GTK.
  g_list_free(all);
  return found;
}

// Builds the button list and sets `on_close` to the reply for a closed window. `okLabel` and
// `cancelLabel` apply to the Ok and OkCancel sets only. The list is never empty on return, so the
// caller may take back() as the default button. The code relies on a.fail not returning.
std::vector<Button> message_buttons(const Args& a, std::string& on_close) {
  auto ok = a.opt_text("okLabel"), cancel = a.opt_text("cancelLabel");
  const json::Node* spec = a.opt_node("buttons");
  std::vector<Button> out;
  if (spec && spec->kind == json::Node::Kind::Object) {
    // An absent key is accepted here, but a present one must hold a non-empty string.
    auto label = [&](const char* key) -> std::optional<std::string> {
      const json::Node* v = spec->find(key);
      if (!v) return std::nullopt;
      if (v->kind != json::Node::Kind::String || v->str.empty())
        a.fail("buttons", std::string("`") + key + "` must be a text");
      return v->str;
    };
    auto o = label("ok"), n = label("no"), c = label("cancel");
    if (!o) a.fail("buttons", "custom buttons need an `ok` label");
    if (c) out.push_back({*c, GTK_RESPONSE_CANCEL});
    if (n) out.push_back({*n, GTK_RESPONSE_NO});
    // `ok` goes last because the caller makes the last button the default.
    out.push_back({*o, GTK_RESPONSE_OK});
    // Prefers cancel, then no, then ok: with {ok: "Save", no: "Discard"}, closing the window
    // replies "Discard".
    on_close = c ? *c : n ? *n : *o;
    return out;
  }
  std::string kind = "Ok";
  if (spec) {
    if (spec->kind != json::Node::Kind::String) a.fail("buttons", "expected a button set or custom labels");
    kind = spec->str;
  } else if (cancel) {
    // A `cancelLabel` without `buttons` implies a cancel button: "Back" alone gives Back and Ok,
    // and closing replies "Back".
    kind = "OkCancel";
  }
  if (kind == "Ok") {
    out = {{ok.value_or("Ok"), GTK_RESPONSE_OK}};
    on_close = out[0].label;
  } else if (kind == "OkCancel") {
    out = {{cancel.value_or("Cancel"), GTK_RESPONSE_CANCEL}, {ok.value_or("Ok"), GTK_RESPONSE_OK}};
    on_close = out[0].label;
  } else if (kind == "YesNo") {
    out = {{"No", GTK_RESPONSE_NO}, {"Yes", GTK_RESPONSE_YES}};
    on_close = "No";
  } else if (kind == "YesNoCancel") {
    out = {{"Cancel", GTK_RESPONSE_CANCEL}, {"No", GTK_RESPONSE_NO}, {"Yes", GTK_RESPONSE_YES}};
    on_close = "Cancel";
  } else {
    a.fail("buttons", "unknown button set " + kind);
  }
  return out;
}

void on_message_response(GtkDialog* dialog, int response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  // Closing the window sends GTK_RESPONSE_DELETE_EVENT, which matches no button, so `on_close`
  // stands. In a YesNo dialog, GTK_RESPONSE_YES finds its entry and replies "Yes".
  std::string answer = p->on_close;
  for (const auto& b : p->buttons)
    if (b.response == response) answer = b.label;
  p->call->ok(answer);
  // Destroying the dialog drops its signal connection, and with it the Pending behind `p`, so this
  // comes last.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_file_response(GtkDialog* dialog, int response, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  if (response != GTK_RESPONSE_ACCEPT) {
    // The Cancel button and a closed window both end here.
    p->call->ok(nullptr);
  } else if (p->multiple) {
    // With `multiple` the reply is a list even when a single file was chosen.
    Json paths = Json::array();
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f; f = f->next) paths.push_back(static_cast<char*>(f->data));
    // GTK hands over both the list and the names in it, so both are freed once the paths are
    // copied into the Json.
    g_slist_free_full(files, g_free);
    p->call->ok(paths);
  } else {
    char* file = gtk_file_chooser_get_filename(chooser);
    // GTK returns null when the choice has no local file name; the page then gets null, as for a
    // cancel.
    p->call->ok(file ? Json(file) : Json(nullptr));
    g_free(file);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Takes ownership of `pending`, which must come from new. GLib runs the lambda when the connection
// goes away, so Pending is deleted with the dialog, whether or not a response arrived.
void connect_response(GtkWidget* dialog, Pending* pending, GCallback handler) {
  g_signal_connect_data(
      dialog, "response", handler, pending, +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
      GConnectFlags(0));
}

// Adds one chooser filter per entry: {name: "Images", extensions: ["png", "jpg"]} becomes "Images"
// with the patterns *.png and *.jpg. No `filters` leaves the chooser unfiltered. A malformed entry
// leaves through a.fail, possibly after earlier filters were added, so the caller must destroy the
// dialog.
void add_filters(const Args& a, GtkFileChooser* chooser) {
  const json::Node* filters = a.opt_node("filters");
  if (!filters) return;
  if (filters->kind != json::Node::Kind::Array) a.fail("filters", "expected a list of {name, extensions}");
  for (const auto& f : filters->items) {
    // An entry that is not an object leaves both pointers null, so the single check below rejects
    // it too.
    const json::Node* name = f.kind == json::Node::Kind::Object ? f.find("name") : nullptr;
    const json::Node* exts = f.kind == json::Node::Kind::Object ? f.find("extensions") : nullptr;
    if (!name || name->kind != json::Node::Kind::String || !exts || exts->kind != json::Node::Kind::Array)
      a.fail("filters", "each filter needs a `name` and a list of `extensions`");
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name->str.c_str());
    for (const auto& e : exts->items) {
      if (e.kind != json::Node::Kind::String) a.fail("filters", "extensions must be texts");
      gtk_file_filter_add_pattern(filter, ("*." + e.str).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  // True means that the operation was taken, not that it was answered: the reply comes later from
  // the response handler. The CallPtr stored in Pending serves that late reply.
  bool invoke(std::string_view op, const CallPtr& call) override {
    const Args& a = call->args();
    if (op == "message") {
      std::string text = a.text("message");
      auto kind = a.opt_text("kind").value_or("info");
      // An unknown kind is shown as info rather than refused.
      GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                            : kind == "error" ? GTK_MESSAGE_ERROR
                                              : GTK_MESSAGE_INFO;
      auto pending = std::make_unique<Pending>();
      pending->call = call;
      // Runs before the dialog exists, so a refused button set leaves no window behind.
      pending->buttons = message_buttons(a, pending->on_close);
      // The text goes in through "%s" so that percent signs in it are not read as format
      // directives.
      GtkWidget* dialog =
          gtk_message_dialog_new(parent_window(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                 type, GTK_BUTTONS_NONE, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), a.opt_text("title").value_or("").c_str());
      for (const auto& b : pending->buttons) gtk_dialog_add_button(GTK_DIALOG(dialog), b.label.c_str(), b.response);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), pending->buttons.back().response);
      // The buttons must be read before this line, since release() leaves `pending` null.
      connect_response(dialog, pending.release(), G_CALLBACK(on_message_response));
      gtk_widget_show_all(dialog);
      return true;
    }
    if (op == "open" || op == "save") {
      bool save = op == "save";
      // `directory` and `multiple` are ignored for save.
      bool directory = !save && a.opt_bool("directory").value_or(false);
      auto pending = std::make_unique<Pending>();
      pending->call = call;
      pending->multiple = !save && a.opt_bool("multiple").value_or(false);
      GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                    : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
      std::string title = a.opt_text("title").value_or(save ? "Save" : "Open");
      GtkWidget* dialog =
          gtk_file_chooser_dialog_new(title.c_str(), parent_window(), action, "_Cancel", GTK_RESPONSE_CANCEL,
                                      save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
      auto* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
      gtk_file_chooser_set_select_multiple(chooser, pending->multiple);
      // Matters in save mode, where GTK asks before it accepts the name of an existing file.
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (auto start = a.opt_text("defaultPath")) {
        std::filesystem::path p(*start);
        std::error_code ec;
        // With the error code, a path that does not exist yields false instead of throwing.
        if (std::filesystem::is_directory(p, ec)) {
          gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else if (save) {
          // "/tmp/report.pdf" opens /tmp with "report.pdf" typed in; a bare "report.pdf" has no
          // parent, so only the name is set.
          if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
          gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        } else {
          gtk_file_chooser_set_filename(chooser, p.c_str());
        }
      }
      // The response handler is not connected yet and GTK keeps its own hold on a toplevel, so a
      // refused filter must destroy the dialog here. `pending` is still a unique_ptr and frees
      // itself.
      try {
        add_filters(a, chooser);
      } catch (...) {
        gtk_widget_destroy(dialog);
        throw;
      }
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      connect_response(dialog, pending.release(), G_CALLBACK(on_file_response));
      gtk_widget_show_all(dialog);
      return true;
    }
    return false;
  }
};

}  // namespace

PluginPtr dialog() { return std::make_shared<DialogPlugin>(); }

}  // namespace tirn::platform::plugins
