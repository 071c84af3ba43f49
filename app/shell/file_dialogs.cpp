/*
 * Opens GTK's native file chooser for a request and passes the chosen paths to a callback once the
 * user answers. Opening returns at once: a heap record carries the dialog and the callback over to
 * the response handler, which frees both. Labels, suggested names and extensions are cleaned
 * before GTK sees them.
 */
#include "shell/file_dialogs.hpp"

#include <cctype>
#include <system_error>

namespace orvan::shell {

namespace {

// The extension ends up behind "*." in a glob pattern, so pattern characters such as "*", "?" and
// "[" must not pass. "tar.gz" passes because inner dots are allowed. Bytes from 0x80 up are let
// through one by one and then judged together as UTF-8.
bool is_plain_extension(std::string_view extension) {
    if (extension.empty() || extension.size() > 32)
        return false;
    for (unsigned char c : extension)
        if (!(std::isalnum(c) || c == '_' || c == '-' || c == '+' || c == '.' || c >= 0x80))
            return false;
    return g_utf8_validate(extension.data(), static_cast<gssize>(extension.size()), nullptr);
}

// The cut counts bytes and the UTF-8 check follows it, so GTK gets valid text of at most 200
// bytes. A zero byte fails the check too, so c_str() later yields the whole text.
std::string display_label(std::string_view label) {
    std::string text(label.substr(0, 200));
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return "*";
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    return text;
}

// Allocated in NativeDialogs::open and deleted in on_response. It holds the one reference to the
// dialog, which is no widget and so has no parent or toplevel list to own it.
struct Pending {
    GtkFileChooserNative* dialog = nullptr;
    DialogProvider::Done done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    std::vector<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = files; item; item = item->next) {
            // A file without a local path gives null here and is left out of the answer.
            if (char* path = g_file_get_path(G_FILE(item->data))) {
                chosen.emplace_back(path);
                g_free(path);
            }
        }
        g_slist_free_full(files, g_object_unref);
    }
    // The callback is moved out first so that it can run last, when the dialog and the record are
    // already gone.
    auto done = std::move(pending->done);
    g_object_unref(pending->dialog);
    delete pending;
    done(std::move(chosen));
}

} // namespace

std::filesystem::path dialog_start_folder(const DialogRequest& request) {
    std::error_code error;
    // The error_code overload makes a missing or unreadable folder count as false instead of
    // throwing.
    if (request.start_folder && !request.start_folder->empty() &&
        std::filesystem::is_directory(*request.start_folder, error))
        return *request.start_folder;
    return g_get_home_dir();
}

std::vector<FileFilter> usable_filters(const std::vector<FileFilter>& filters) {
    std::vector<FileFilter> usable;
    for (const auto& filter : filters) {
        FileFilter kept{display_label(filter.label), {}};
        for (const auto& extension : filter.extensions)
            if (is_plain_extension(extension))
                kept.extensions.push_back(extension);
        // Extensions {"pdf", "*"} leave a filter for pdf alone; {"*"} leaves nothing, and the
        // filter is dropped.
        if (!kept.extensions.empty())
            usable.push_back(std::move(kept));
    }
    return usable;
}

void NativeDialogs::open(const DialogRequest& request, GtkWindow* parent, Done done) {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    if (request.kind == DialogKind::Folder)
        action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    else if (request.kind == DialogKind::Save)
        action = GTK_FILE_CHOOSER_ACTION_SAVE;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, parent, action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (request.kind == DialogKind::OpenFiles)
        gtk_file_chooser_set_select_multiple(chooser, TRUE);
    if (request.kind == DialogKind::Save)
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.kind != DialogKind::Folder) {
        const auto filters = usable_filters(request.filters);
        for (const auto& filter : filters) {
            GtkFileFilter* gtk_filter = gtk_file_filter_new();
            gtk_file_filter_set_name(gtk_filter, filter.label.c_str());
            for (const auto& extension : filter.extensions)
                gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
            // The chooser takes over the new filter's floating reference, so nothing is released
            // here.
            gtk_file_chooser_add_filter(chooser, gtk_filter);
        }
        // Also reached when the request had filters but none of them was usable.
        if (filters.empty()) {
            GtkFileFilter* all = gtk_file_filter_new();
            gtk_file_filter_set_name(all, "All Files");
            gtk_file_filter_add_pattern(all, "*");
            gtk_file_chooser_add_filter(chooser, all);
        }
    }
    const auto folder = dialog_start_folder(request);
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    if (request.kind == DialogKind::Save && request.suggested_name) {
        const std::string name = display_label(*request.suggested_name);
        gtk_file_chooser_set_current_name(chooser, name.c_str());
    }
    auto* pending = new Pending{dialog, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

} // namespace orvan::shell
