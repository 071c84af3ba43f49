#include "shell/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <array>
#include <cstdint>
#include <system_error>

namespace orvan::shell {

namespace {

struct Labels {
    const char* id;
    const char* zh;
    const char* zh_tw;
    const char* en;
    bool separator_after;
};

constexpr std::array<Labels, 6> kItems{{
    {"show", "显示主窗口(S)", "顯示主視窗(S)", "Show Main Window(S)", false},
    {"minimize", "最小化到托盘(M)", "最小化到托盤(M)", "Minimize to Tray(M)", true},
    {"fetch-all", "收取所有邮箱的邮件(C)", "收取所有信箱的郵件(C)", "Fetch All Mailboxes(C)",
     false},
    {"fetch-new", "收取新邮件(G)", "收取新郵件(G)", "Fetch New Mail(G)", false},
    {"compose-new", "写新邮件(N)", "寫新郵件(N)", "New Message(N)", true},
    {"quit", "退出(X)", "結束(X)", "Quit(X)", false},
}};

constexpr int kPictureSize = 32;
constexpr const char* kPictureName = "orvan-tray";

// The mark: a white envelope on a blue rounded square.
std::vector<std::uint8_t> tray_pixels() {
    std::vector<std::uint8_t> rgba(kPictureSize * kPictureSize * 4, 0);
    auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        auto* p = &rgba[static_cast<std::size_t>((y * kPictureSize + x) * 4)];
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = 255;
    };
    for (int y = 0; y < kPictureSize; ++y)
        for (int x = 0; x < kPictureSize; ++x) {
            // Rounded corners: the corner squares outside a radius-5 arc stay clear.
            const int cx = x < 5 ? 5 - x : (x > 26 ? x - 26 : 0);
            const int cy = y < 5 ? 5 - y : (y > 26 ? y - 26 : 0);
            if (cx * cx + cy * cy > 25)
                continue;
            put(x, y, 0x1f, 0x6f, 0xd0);
        }
    for (int x = 6; x <= 25; ++x) {
        put(x, 9, 255, 255, 255);
        put(x, 23, 255, 255, 255);
    }
    for (int y = 9; y <= 23; ++y) {
        put(6, y, 255, 255, 255);
        put(25, y, 255, 255, 255);
    }
    // The flap: two lines from the top corners to the middle.
    for (int i = 0; i <= 9; ++i) {
        put(6 + i, 9 + (i * 7) / 9, 255, 255, 255);
        put(25 - i, 9 + (i * 7) / 9, 255, 255, 255);
    }
    return rgba;
}

// Where no StatusNotifier host answers, the indicator falls back to an icon
// of the old system tray, and then looks for its theme folder in GTK's icon
// search path with a loop that, when the folder is not in the list, reads on
// past the list's end until it finds a word that is not zero (the unlock
// start crashed there). With the folder in the list the loop stops at it.
void add_to_icon_search_path(const std::string& folder) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool present = false;
    for (gint i = 0; i < count && !present; ++i)
        present = folder == paths[i];
    g_strfreev(paths);
    if (!present)
        gtk_icon_theme_append_search_path(theme, folder.c_str());
}

} // namespace

std::vector<TrayMenuEntry> tray_menu_entries(std::string_view language) {
    std::vector<TrayMenuEntry> entries;
    for (const auto& item : kItems) {
        const char* label = language == "en" ? item.en : language == "zh-TW" ? item.zh_tw : item.zh;
        entries.push_back({item.id, label, item.separator_after});
    }
    return entries;
}

std::expected<std::filesystem::path, std::string>
write_tray_picture(const std::filesystem::path& folder) {
    auto pixels = tray_pixels();
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kPictureSize,
                                 kPictureSize, kPictureSize * 4, nullptr, nullptr);
    const auto path = folder / (std::string(kPictureName) + ".png");
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text = error ? error->message : "cannot write " + path.string();
        if (error)
            g_error_free(error);
        return std::unexpected(std::move(text));
    }
    return path;
}

std::expected<std::unique_ptr<Tray>, std::string>
Tray::create(TrayActions actions, std::string_view version,
             const std::filesystem::path& icon_folder) {
    auto picture = write_tray_picture(icon_folder);
    if (!picture)
        return std::unexpected(picture.error());
    std::unique_ptr<Tray> tray(new Tray(std::move(actions)));
    tray->indicator_ =
        app_indicator_new(kTrayId, kPictureName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!tray->indicator_)
        return std::unexpected(std::string("the tray icon cannot be created"));
    // Compared as text with the search path's entries: the same absolute form
    // in both places.
    std::error_code error;
    const std::string folder = std::filesystem::absolute(icon_folder, error).string();
    if (error)
        return std::unexpected("cannot place " + icon_folder.string() + ": " + error.message());
    add_to_icon_search_path(folder);
    app_indicator_set_icon_theme_path(tray->indicator_, folder.c_str());
    app_indicator_set_icon_full(tray->indicator_, kPictureName, "Orvan");
    // A tray shows the title where others show a tooltip.
    const std::string title = "Orvan v" + std::string(version);
    app_indicator_set_title(tray->indicator_, title.c_str());
    if (auto set = tray->set_language("zh"); !set)
        return std::unexpected(set.error());
    app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

Tray::~Tray() {
    if (indicator_)
        g_object_unref(indicator_);
}

GtkMenu* Tray::build_menu(std::string_view language) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : tray_menu_entries(language)) {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
        gtk_widget_set_name(item, entry.id.c_str());
        // The id lives as long as the item.
        g_object_set_data_full(G_OBJECT(item), "orvan-tray-id", g_strdup(entry.id.c_str()),
                               g_free);
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                             const auto* id = static_cast<const char*>(
                                 g_object_get_data(G_OBJECT(item), "orvan-tray-id"));
                             static_cast<Tray*>(self)->choose(id ? id : "");
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        if (entry.separator_after)
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    }
    gtk_widget_show_all(menu);
    return GTK_MENU(menu);
}

std::expected<void, std::string> Tray::set_language(std::string_view language) {
    GtkMenu* menu = build_menu(language);
    if (!menu)
        return std::unexpected(std::string("the tray menu cannot be built"));
    app_indicator_set_menu(indicator_, menu);
    menu_ = menu;
    // The first item, "show", is what the icon's secondary activation does.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    if (children)
        app_indicator_set_secondary_activate_target(indicator_, GTK_WIDGET(children->data));
    g_list_free(children);
    return {};
}

void Tray::choose(std::string_view id) {
    if (id == "show") {
        actions_.show_main();
    } else if (id == "minimize") {
        actions_.hide_main();
    } else if (id == "fetch-all") {
        actions_.emit("tray-fetch-all");
    } else if (id == "fetch-new") {
        actions_.emit("tray-fetch-new");
    } else if (id == "compose-new") {
        // The page that opens the form must be in front first.
        actions_.show_main();
        actions_.emit("tray-compose-new");
    } else if (id == "quit") {
        actions_.exit(0);
    }
}

} // namespace orvan::shell
