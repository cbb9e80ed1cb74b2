// dialog: the native folder and file choosers, shown on the main thread
// over the calling window; the call answers when the user has chosen.
#include "mivo_shell/services.hpp"

#include <gtk/gtk.h>

#include "../desktop_window.hpp"
#include "service_args.hpp"

namespace mivo_shell {
using services::app_of;

namespace {

struct Options {
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::string default_path;
};

Options read_options(const nlohmann::json& args) {
  Options o;
  // The page may wrap its settings in "options" or send them bare. Anything that is not an object
  // gives the defaults.
  const nlohmann::json& opts = args.is_object() && args.contains("options") ? args["options"] : args;
  if (!opts.is_object()) return o;
  o.directory = opts.value("directory", false);
  o.multiple = opts.value("multiple", false);
  if (opts.contains("title") && opts["title"].is_string()) o.title = opts["title"].get<std::string>();
  if (opts.contains("defaultPath") && opts["defaultPath"].is_string())
    o.default_path = opts["defaultPath"].get<std::string>();
  return o;
}

// One per open dialog, created by show_chooser and freed by on_response. `multiple` is the mode
// the chooser was really given, and it decides whether the answer is a list or a single path.
struct Pending {
  Reply reply;
  bool multiple;
  GtkFileChooserNative* dialog;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Cancelling or closing the dialog answers null, not an error, so the page can tell "nothing
  // chosen" from a failure.
  if (response != GTK_RESPONSE_ACCEPT) {
    pending->reply.ok(nullptr);
  } else if (pending->multiple) {
    nlohmann::json paths = nlohmann::json::array();
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f != nullptr; f = f->next) {
      // The JSON array copies the text, so the name can be freed right after. Both the names and
      // the list belong to this function.
      paths.push_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    pending->reply.ok(paths);
  } else {
    gchar* file = gtk_file_chooser_get_filename(chooser);
    // A choice without a local path has no file name and answers null as well.
    pending->reply.ok(file != nullptr ? nlohmann::json(file) : nlohmann::json(nullptr));
    g_free(file);
  }
  // Drops the reference gained when the dialog was created; GTK does not free a native dialog by
  // itself.
  g_object_unref(pending->dialog);
}

// The chooser is built in a task for the main thread, and the answer comes later from on_response.
// The task captures copies, because the caller's reply and options may be gone by the time it
// runs.
void show_chooser(const Reply& reply, const Options& options, GtkFileChooserAction action) {
  auto app = app_of(reply);
  app->run_on_main([app, reply, options, action] {
    // May be null, and the chooser then opens without a parent window.
    DesktopWindow* parent = app->desktop_window(reply.window());
    bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    const char* title = !options.title.empty()                            ? options.title.c_str()
                        : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "Select Folder"
                        : saving                                          ? "Save File"
                                                                          : "Open File";
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title, parent != nullptr ? parent->gtk_window() : nullptr, action, saving ? "_Save" : "_Select", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Saving names a single file, so a request for several is ignored here and in the Pending
    // below.
    gtk_file_chooser_set_select_multiple(chooser, options.multiple && !saving);
    if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.default_path.empty()) {
      // An existing folder is simply opened, in every mode. Otherwise, when saving,
      // "/home/u/a.txt" is split into the folder "/home/u" and the suggested name "a.txt", since
      // that file need not exist yet; when opening, the path is handed over whole to be
      // preselected.
      if (g_file_test(options.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, options.default_path.c_str());
      } else if (saving) {
        gchar* folder = g_path_get_dirname(options.default_path.c_str());
        gchar* name = g_path_get_basename(options.default_path.c_str());
        // If the folder does not exist, the chooser keeps its own starting place and still
        // suggests the name.
        if (g_file_test(folder, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, folder);
        gtk_file_chooser_set_current_name(chooser, name);
        g_free(folder);
        g_free(name);
      } else {
        gtk_file_chooser_set_filename(chooser, options.default_path.c_str());
      }
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* pending = new Pending{reply, options.multiple && !saving, dialog};
    // Connected before the dialog is shown, so no response can be missed; from here on_response
    // owns `pending`.
    g_signal_connect(dialog, "response", G_CALLBACK(&on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

}  // namespace

// "open" chooses between folders and files by `directory` and can return several of either; "save"
// ignores both `directory` and `multiple`.
Plugin dialog_service() {
  Plugin p;
  p.name = "dialog";
  p.commands = json_commands({
      {"open",
       [](const nlohmann::json& args, Reply reply) {
         Options options = read_options(args);
         show_chooser(reply, options,
                      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
       }},
      {"save", [](const nlohmann::json& args,
                  Reply reply) { show_chooser(reply, read_options(args), GTK_FILE_CHOOSER_ACTION_SAVE); }},
  });
  return p;
}

}  // namespace mivo_shell
