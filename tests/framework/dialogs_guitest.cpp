/*
 * Opens the real GTK folder chooser, finds it among the toplevel windows and answers it from code
 * in each way a user could. The callback must run exactly once, with a path after a choice and
 * without one otherwise. The chooser works in the background, so the tests poll the main loop
 * before they act and before they judge.
 */
#include "framework/dialogs.h"
#include "framework/poll_until.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// Gives the last visible chooser in the list, or nullptr, which also serves as the sign that the
// dialog has gone. Freeing the list leaves the windows alone.
GtkFileChooserDialog* open_chooser() {
    GtkFileChooserDialog* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_FILE_CHOOSER_DIALOG(l->data);
    g_list_free(all);
    return found;
}

// GTK hands over a string to be freed, or null while no folder is current; null becomes an empty
// text.
std::string current_folder(GtkFileChooserDialog* d) {
    gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(d));
    std::string out = f ? f : "";
    g_free(f);
    return out;
}

class FolderDialog : public ::testing::Test {
protected:
    void SetUp() override {
        // The chooser saves its own preferences on close; they stay in memory here.
        g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        // Without WL_TEST_ROOT the folders go below the system's temporary directory.
        const char* root = std::getenv("WL_TEST_ROOT");
        base_ = fs::path(root ? root : fs::temp_directory_path().c_str()) / "dialog";
        fs::create_directories(base_ / "start" / "inner");
    }
    fs::path base_;
};

TEST_F(FolderDialog, OpensWithTitleAndStartAndAnswersOnce) {
    struct Case {
        const char* what;
        std::function<void(GtkFileChooserDialog*)> act;
        std::optional<fs::path> want;
    };
    // Cancelling, closing and destroying must all answer with no path. Destroying sends no choice
    // of its own, yet the caller still has to hear back.
    const Case cases[] = {
        {"cancel", [](auto* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL); }, std::nullopt},
        {"closed by its frame", [](auto* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT); },
         std::nullopt},
        {"destroyed without an answer", [](auto* d) { gtk_widget_destroy(GTK_WIDGET(d)); }, std::nullopt},
        {"choose the start folder", [](auto* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT); },
         base_ / "start"},
        {"choose another folder",
         [this](auto* d) {
             const auto inner = (base_ / "start" / "inner").string();
             gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), inner.c_str());
             // Setting the folder takes effect later. Accepting at once could still return the
             // start folder.
             EXPECT_TRUE(fwtest::poll_until([&] { return current_folder(d) == inner; }));
             gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
         },
         base_ / "start" / "inner"},
    };
    GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    for (const auto& c : cases) {
        // Fresh for each case, so a late answer from one dialog is not credited to the next.
        int answers = 0;
        std::optional<fs::path> got;
        fw::pick_folder("Where should the folder be?", base_ / "start",
                        [&](std::optional<fs::path> p) {
                            ++answers;
                            got = std::move(p);
                        },
                        GTK_WINDOW(parent));
        GtkFileChooserDialog* d = open_chooser();
        ASSERT_NE(d, nullptr) << c.what;
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Where should the folder be?");
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(d)));
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), GTK_WINDOW(parent));
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(d)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        // The chooser reads the folder in the background before it counts as current.
        EXPECT_TRUE(fwtest::poll_until([&] { return current_folder(d) == (base_ / "start").string(); }))
            << c.what << ": at " << current_folder(d);
        EXPECT_EQ(answers, 0) << "no answer before the user decides";

        c.act(d);
        EXPECT_TRUE(fwtest::poll_until([&] { return answers > 0 && open_chooser() == nullptr; })) << c.what;
        // A few more turns of the loop give a second, unwanted answer the chance to arrive before
        // the count is checked.
        for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
        EXPECT_EQ(answers, 1) << c.what;
        EXPECT_EQ(got, c.want) << c.what;
    }
    gtk_widget_destroy(parent);
}

// A start folder that does not exist must not keep the dialog from opening. No parent is passed
// either, so the dialog belongs to no window.
TEST_F(FolderDialog, MissingStartFolderStillOpens) {
    int answers = 0;
    fw::pick_folder("Pick", base_ / "does-not-exist", [&](std::optional<fs::path> p) {
        ++answers;
        EXPECT_FALSE(p);
    });
    GtkFileChooserDialog* d = open_chooser();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), nullptr);
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    EXPECT_TRUE(fwtest::poll_until([&] { return answers == 1; }));
}

}  // namespace
