#pragma once

// The native file dialogs the commands ask for (open several files, pick a
// folder, choose where to save). A dialog runs on the main thread without
// blocking it: the other windows go on while the user decides, and the
// calling worker waits for the answer. Cancelling answers an empty list.

#include "shell/shell.hpp"

#include <gtk/gtk.h>

#include <functional>

namespace orvan::shell {

// Where dialogs come from: the desktop's in the program, a script in tests.
class DialogProvider {
public:
    using Done = std::function<void(DialogResult)>;
    virtual ~DialogProvider() = default;
    // Main thread. Opens the dialog modal to `parent` (may be null) and calls
    // `done` exactly once, on the main thread, with what the user chose.
    virtual void open(const DialogRequest& request, GtkWindow* parent, Done done) = 0;
};

// GtkFileChooserNative: the desktop's portal dialog where there is one, else
// GTK's own.
class NativeDialogs final : public DialogProvider {
public:
    void open(const DialogRequest& request, GtkWindow* parent, Done done) override;
};

// The folder a dialog opens in: the requested one when it is an existing
// folder, else the home folder.
std::filesystem::path dialog_start_folder(const DialogRequest& request);

// The filters a dialog shows: extensions that are not plain names (a "*", a
// "/", white space, control characters) are left out, and a filter left
// without any goes.
std::vector<FileFilter> usable_filters(const std::vector<FileFilter>& filters);

} // namespace orvan::shell
