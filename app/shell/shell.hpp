#pragma once

// What the commands need of the desktop: windows, the tray, the link opener
// and the native file dialogs. The GTK shell implements it in one file; the
// command-line caller uses the headless one and the tests the recording one.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::shell {

enum class DialogKind {
    OpenFiles, // several existing files
    Folder,    // one folder
    Save,      // one file name to write
};

struct FileFilter {
    std::string label;
    std::vector<std::string> extensions; // without the dot
};

struct DialogRequest {
    DialogKind kind = DialogKind::OpenFiles;
    // Label of the window the dialog is modal to; empty when none.
    std::string parent_window;
    std::vector<FileFilter> filters; // empty: all files
    std::optional<std::filesystem::path> start_folder;
    std::optional<std::string> suggested_name; // save dialog only
};

// The chosen paths in the dialog's order, empty when the user cancelled;
// the error text when the dialog could not run.
using DialogResult = std::expected<std::vector<std::filesystem::path>, std::string>;

// A web-view window to build: its label, the page it loads (one of the
// pages served from the program), its title, its inner size in logical
// pixels and the folder its web view keeps its data in. The shell adds the
// extra browser arguments of its own settings.
struct WindowSpec {
    std::string label;
    std::string page;
    std::string title;
    int width = 0;
    int height = 0;
    // The least inner size the user can shrink it to; none when 0.
    int min_width = 0;
    int min_height = 0;
    std::filesystem::path data_folder;
    // Closing it (its frame, the keyboard, a page) only hides it, so that
    // it and its page live on for the next time it is shown.
    bool close_hides = false;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Delivers an event whose payload is already JSON text to every window
    // (no label) or to the window of that label only. Callable from any
    // thread; events of one caller arrive in the order they were emitted.
    virtual std::expected<void, std::string>
    emit(std::string_view event, std::string_view json,
         std::optional<std::string_view> label = std::nullopt) = 0;

    // Delivers the event once for each payload, in their order, to every
    // window, as that many emits would; a shell may hand them over in one
    // go. Answers the first failure; the payloads after it still go.
    virtual std::expected<void, std::string> emit_each(std::string_view event,
                                                       std::span<const std::string> jsons) {
        std::expected<void, std::string> outcome;
        for (const std::string& json : jsons) {
            auto emitted = emit(event, json);
            if (!emitted && outcome)
                outcome = std::move(emitted);
        }
        return outcome;
    }

    // Shows or hides the window of that label when it exists; false when it
    // does not.
    virtual bool set_window_visible(std::string_view label, bool visible) = 0;

    // The three window operations below are called from worker threads: the
    // shell does the work on its main thread and waits for it.

    // Shows the window of that label and gives it focus; false when it does
    // not exist.
    virtual bool show_and_focus_window(std::string_view label) = 0;

    // Builds the window and shows it; the framework's error text when it
    // cannot.
    virtual std::expected<void, std::string> build_window(const WindowSpec& spec) = 0;

    // Centres the window over the window "main" when that exists, else on
    // its screen.
    virtual void center_over_main(std::string_view label) = 0;

    // Rebuilds the tray menu in the language "zh", "zh-TW" or "en".
    virtual std::expected<void, std::string> rebuild_tray_menu(std::string_view language) = 0;

    // Hands an https URL to the desktop's URI launcher as one argument,
    // never through a shell, without waiting for the browser.
    virtual std::expected<void, std::string> open_uri(std::string_view url) = 0;

    // Runs the dialog on the main thread and waits for the user.
    virtual DialogResult run_dialog(const DialogRequest& request) = 0;

    // Asks the window of that label to close; false when there is none.
    virtual bool close_window(std::string_view label) = 0;

    // Builds the "main" window once the store is open; the error is the
    // framework's text.
    virtual std::expected<void, std::string> build_main_window() = 0;

    // Asks the event loop to end; the process then ends with this code (the
    // tray's quit item, the restart after an update). Callable from any
    // thread, without waiting for the loop. The error is the framework's text
    // when the request cannot reach the loop.
    virtual std::expected<void, std::string> request_exit(int code) = 0;
};

} // namespace orvan::shell
