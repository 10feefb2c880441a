#include "framework/dialogs.h"

#include <gtk/gtk.h>

#include <system_error>
#include <utility>

namespace fw {
namespace {

struct FolderRequest {
    FolderChosen done;
};

void on_folder_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* request = static_cast<FolderRequest*>(data);
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // NULL for a place that is not a local path.
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = std::filesystem::path(name);
            g_free(name);
        }
    }
    FolderChosen done = std::move(request->done);
    request->done = nullptr;
    // Destroying the dialog frees the request (see pick_folder); done runs after that, so it
    // may open another dialog or quit the loop.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (done) done(std::move(chosen));
}

}  // namespace

void pick_folder(const std::string& title, const std::filesystem::path& start, FolderChosen done,
                 GtkWindow* parent) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL,
        "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    std::error_code ec;
    if (!start.empty() && std::filesystem::is_directory(start, ec))
        gtk_file_chooser_set_current_folder(chooser, start.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

    auto* request = new FolderRequest{std::move(done)};
    // A dialog destroyed without an answer (its parent went, the program is ending) still
    // tells the caller, so nobody waits for a choice that never comes.
    g_object_set_data_full(G_OBJECT(dialog), "fw-folder-request", request, [](gpointer p) {
        auto* r = static_cast<FolderRequest*>(p);
        FolderChosen done = std::move(r->done);
        delete r;
        if (done) done(std::nullopt);
    });
    // Closing the window by its frame answers GTK_RESPONSE_DELETE_EVENT, a cancel.
    g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), request);
    gtk_widget_show(dialog);
}

}  // namespace fw
