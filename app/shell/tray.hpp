#pragma once

// The tray icon (a StatusNotifierItem through libayatana-appindicator) and
// its menu: the user's way back to the hidden main window and the one way to
// end the program. The desktop's tray shows the menu on a click; there is no
// click of the icon itself to react to, so "show" is the first item (and the
// icon's secondary activation, a middle click where the tray offers one).

#include <gtk/gtk.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct _AppIndicator AppIndicator;

namespace orvan::shell {

inline constexpr const char* kTrayId = "orvan-tray";

struct TrayMenuEntry {
    std::string id;
    std::string label;
    // A separator follows this item.
    bool separator_after = false;
};

// The six items in menu order, labelled in "en", "zh-TW" or, for any other
// text, "zh".
std::vector<TrayMenuEntry> tray_menu_entries(std::string_view language);

// What the items do; every one runs on the main thread.
struct TrayActions {
    // Shows the main window, out of the minimised state, focused.
    std::function<void()> show_main;
    // Hides the main window when there is one.
    std::function<void()> hide_main;
    // Sends the event with a null payload to every window.
    std::function<void(std::string_view event)> emit;
    // Ends the program with this exit code.
    std::function<void(int code)> exit;
};

class Tray {
public:
    // Makes the icon (its picture written to icon_folder, which must exist)
    // with the "zh" menu. Main thread.
    static std::expected<std::unique_ptr<Tray>, std::string>
    create(TrayActions actions, std::string_view version, const std::filesystem::path& icon_folder);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Puts a menu in that language on the icon; the old one stays on failure.
    std::expected<void, std::string> set_language(std::string_view language);

    // What choosing the item of that id does; any other id does nothing.
    void choose(std::string_view id);

    GtkMenu* menu() const { return menu_; }
    AppIndicator* indicator() const { return indicator_; }

private:
    explicit Tray(TrayActions actions) : actions_(std::move(actions)) {}
    GtkMenu* build_menu(std::string_view language);

    TrayActions actions_;
    AppIndicator* indicator_ = nullptr;
    GtkMenu* menu_ = nullptr; // owned by the indicator
};

// Writes the tray's 32 x 32 picture as a PNG file; the path, or the error.
std::expected<std::filesystem::path, std::string>
write_tray_picture(const std::filesystem::path& folder);

} // namespace orvan::shell
