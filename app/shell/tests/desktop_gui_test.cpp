// The native parts around the pages on the real framework, under a display:
// the main window's geometry, the reader window, the navigation guard on
// every window, the image scheme in a page, the tray menu and the dialogs.

#include "api/images.hpp"
#include "api/open.hpp"
#include "api/ui_config.hpp"
#include "commands/dispatcher.hpp"
#include "commands/tests/call_and_wait.hpp"
#include "framework/tests/gui_harness.hpp"
#include "shell/app_icon.hpp"
#include "shell/file_dialogs.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/image_scheme.hpp"
#include "shell/main_window.hpp"
#include "shell/navigation_guard.hpp"
#include "shell/tray.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <fstream>
#include <optional>
#include <thread>

namespace orvan::framework::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = data_dir() / ("desktop-" + std::to_string(++count_));
        fs::create_directories(folder_);
    }
    void TearDown() override { close_all_windows(); }

    json window_state() const {
        return api::read_ui_config(folder_).object.value(shell::kWindowStateKey, json());
    }

    fs::path folder_;
    static inline int count_ = 0;
};

json received(Window& window, std::string_view event) {
    return run_js(window, "return window.testEvents.filter(e => e.event === " + json(event).dump() +
                              ").map(e => e.payload);")
        .value_or(json::array());
}

void listen(Window& window, std::string_view event) {
    const auto done = run_js(window, "return await window.__orvan.invoke('event:listen', {event: " +
                                         json(event).dump() + "});");
    ASSERT_TRUE(done) << window.label() << " " << window.uri() << ": " << done.error();
}

TEST_F(DesktopTest, TheMainWindowKeepsItsPlaceFromOneCloseToTheNextBuild) {
    // Other settings of the file stay as they are.
    ASSERT_TRUE(api::update_ui_config(folder_, [](api::UiConfigObject& o) {
        o["credMode"] = "portable";
        o["lang"] = "en";
    }));
    auto built = shell::build_main_window(framework(), folder_);
    ASSERT_TRUE(built) << built.error();
    Window* main = *built;
    EXPECT_FALSE(main->is_visible());
    EXPECT_EQ(main->uri(), "orvan://app/index.html");
    main->show();
    main->move({200, 150});
    gtk_window_resize(main->gtk_window(), 1000, 700);
    ASSERT_TRUE(pump_until([&] {
        return main->outer_position() == Point{200, 150} && main->outer_size() == Size{1000, 700};
    })) << main->outer_position().x
        << "," << main->outer_position().y;

    // Closing hides it and saves where it was.
    main->request_close();
    ASSERT_TRUE(pump_until([&] { return !main->is_visible(); }));
    EXPECT_EQ(framework().find_window("main"), main);
    EXPECT_EQ(
        window_state(),
        json({{"h", 700.0}, {"maximized", false}, {"w", 1000.0}, {"x", 200.0}, {"y", 150.0}}));
    const auto document = api::read_ui_config(folder_);
    EXPECT_EQ(document.object["credMode"], "portable");
    EXPECT_EQ(document.object["lang"], "en");

    // The next start opens it there.
    main->destroy();
    pump_for(std::chrono::milliseconds(50));
    built = shell::build_main_window(framework(), folder_);
    ASSERT_TRUE(built) << built.error();
    main = *built;
    main->show();
    EXPECT_TRUE(pump_until([&] {
        return main->outer_position() == Point{200, 150} && main->outer_size() == Size{1000, 700};
    })) << main->outer_position().x
        << "," << main->outer_position().y;
    EXPECT_TRUE(save_snapshot(*main, "desktop-main-restored"));
    main->destroy();
    pump_for(std::chrono::milliseconds(50));

    // A place off every monitor: the default size, centred.
    ASSERT_TRUE(api::update_ui_config(folder_, [](api::UiConfigObject& o) {
        o[shell::kWindowStateKey] = {{"w", 1000}, {"h", 700}, {"x", 5000}, {"y", 100}};
    }));
    built = shell::build_main_window(framework(), folder_);
    ASSERT_TRUE(built);
    main = *built;
    main->show();
    // The 1280 x 800 screen holds the 1280 x 800 window at its origin.
    EXPECT_TRUE(pump_until([&] {
        return main->outer_size() == Size{1280, 800} && main->outer_position() == Point{0, 0};
    })) << main->outer_position().x
        << "," << main->outer_position().y;
}

TEST_F(DesktopTest, OneReaderWindowThatEachOpeningTellsItsMessage) {
    auto gtk_shell = std::make_shared<shell::GtkShell>(framework());
    commands::AppState state(folder_, gtk_shell);
    auto open_reader = [&](std::int64_t id, double width, double height) {
        commands::ReplyOutcome outcome;
        run_on_worker([&] {
            outcome = commands::testing::call_and_wait(
                state, "open_reader_window",
                {{"messageId", id}, {"width", width}, {"height", height}});
        });
        return outcome;
    };
    ASSERT_TRUE(gtk_shell->build_main_window());
    Window* main = framework().find_window("main");
    ASSERT_TRUE(main);
    main->show();
    // Its page must be there to listen: a busy machine loads it after the
    // reader window's.
    ASSERT_TRUE(pump_until([&] {
        return run_js(*main, "return window.testReady === true;").value_or(false) == true;
    }));

    // Asked smaller than its least size: 480 x 360, over the main window.
    auto opened = open_reader(17, 300, 200);
    ASSERT_TRUE(opened.ok) << opened.text;
    Window* reader = framework().find_window("reader-win");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->uri(), "orvan://app/index.html#win=reader&mid=17");
    EXPECT_TRUE(pump_until([&] {
        return reader->outer_size() == Size{480, 360};
    })) << reader->outer_size().width
        << "x" << reader->outer_size().height;
    ASSERT_TRUE(pump_until([&] {
        return run_js(*reader, "return window.testReady === true;").value_or(false) == true;
    }));
    listen(*reader, "reader-win-load");
    listen(*main, "reader-win-load");

    // Again, for another message: the same window, its size kept, and every
    // window told the id.
    opened = open_reader(42, 900, 680);
    ASSERT_TRUE(opened.ok) << opened.text;
    EXPECT_EQ(framework().find_window("reader-win"), reader);
    EXPECT_EQ(framework().windows().size(), 2u);
    for (Window* window : {reader, main})
        EXPECT_TRUE(pump_until([&] {
            return received(*window, "reader-win-load") == json::array({42});
        })) << window->label()
            << ": " << received(*window, "reader-win-load");
    EXPECT_EQ(reader->outer_size(), (Size{480, 360}));

    // Closing the main window hides it; the reader window goes on.
    main->request_close();
    ASSERT_TRUE(pump_until([&] { return !main->is_visible(); }));
    EXPECT_TRUE(reader->is_visible());
    EXPECT_EQ(run_js(*reader, "return await window.__orvan.invoke('app:version');"), json("0.6.0"));

    // Closed, the next opening builds it again at the size asked for.
    reader->destroy();
    ASSERT_TRUE(pump_until([&] { return framework().find_window("reader-win") == nullptr; }));
    opened = open_reader(-3, 900, 680);
    ASSERT_TRUE(opened.ok) << opened.text;
    reader = framework().find_window("reader-win");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->uri(), "orvan://app/index.html#win=reader&mid=-3");
    EXPECT_TRUE(pump_until([&] { return reader->outer_size() == Size{900, 680}; }));

    // A flood of requests still makes one window.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(open_reader(i, 1e9, 1e9).ok);
    EXPECT_EQ(framework().windows().size(), 2u);
}

// Runs the script as the handler of the user's click on the page: a button
// press and release at a place of the view, as the display sends them.
bool click_to_run(Window& window, const std::string& script) {
    if (!run_js(window, R"js(
            const b = document.createElement('button');
            b.id = 'user-click';
            b.style.cssText = 'position:fixed;left:0;top:0;width:120px;height:120px;z-index:9';
            b.onclick = () => { b.remove(); )js" +
                            script + R"js( };
            document.body.appendChild(b);
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            return true;)js"))
        return false;
    GtkWidget* view = GTK_WIDGET(window.web_view());
    int x = 40;
    int y = 40;
    if (!gtk_widget_get_has_window(view)) {
        GtkAllocation at;
        gtk_widget_get_allocation(view, &at);
        x += at.x;
        y += at.y;
    }
    GdkWindow* target = gtk_widget_get_window(view);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->button.window = GDK_WINDOW(g_object_ref(target));
        event->button.time = GDK_CURRENT_TIME;
        event->button.x = x;
        event->button.y = y;
        int root_x = 0;
        int root_y = 0;
        gdk_window_get_root_coords(target, x, y, &root_x, &root_y);
        event->button.x_root = root_x;
        event->button.y_root = root_y;
        event->button.button = 1;
        event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
        gdk_event_set_device(event, pointer);
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    return pump_until(
        [&] {
            return run_js(window, "return !document.getElementById('user-click');")
                       .value_or(false) == true;
        },
        std::chrono::seconds(20));
}

TEST_F(DesktopTest, TheGuardOfEveryWindowKeepsItOnTheProgramsPages) {
    WindowOptions options;
    options.navigation_check = shell::navigation_guard(
        {[](std::string_view event, const std::string& payload, std::string_view window) {
            (void)framework().emit(event, payload, window);
        }});
    // The user's cases run from a click. The page's own cases run from a
    // timer past the second in which WebKit still carries a click over (it
    // takes a script the program runs in a page for the user's doing too).
    // Nothing ever goes to the browser unasked: a link the user clicks is
    // announced too, and the page asks before it opens it.
    struct Case {
        const char* script;
        bool by_user;
        const char* announced; // null: nothing announced
    };
    // Loopback only, on a port nothing listens on (and not one WebKit
    // refuses by itself, as it does port 9), so that a guard that let one
    // through would still reach nothing beyond this machine.
    const Case cases[] = {
        {"location.href = 'https://127.0.0.1:59999/mail';", false, "https://127.0.0.1:59999/mail"},
        {"location.href = 'http://127.0.0.1:59999/';", false, "http://127.0.0.1:59999/"},
        {"location.href = 'about:blank';", false, "about:blank"},
        {"location.href = 'data:text/html,<p>x</p>';", false, "data:text/html,<p>x</p>"},
        // WebKit itself refuses a file from a page that is not one, before
        // any navigation starts: nothing is there to announce.
        {"location.href = 'file:///etc/passwd';", false, nullptr},
        // The policy lets no javascript: address run.
        {"location.href = 'javascript:void(window.testReady = 0)';", false, nullptr},
        // Without the user, pages cannot even ask for a window.
        {"window.open('https://127.0.0.1:59999/popup');", false, nullptr},
        {"location.href = 'https://127.0.0.1:59999/link';", true, "https://127.0.0.1:59999/link"},
        {"location.href = 'http://127.0.0.1:59999/link';", true, "http://127.0.0.1:59999/link"},
        {"window.open('https://127.0.0.1:59999/new');", true, "https://127.0.0.1:59999/new"},
        {"window.open('orvan://app/splash.html');", true, "orvan://app/splash.html"},
    };
    for (const char* label : {"main", "reader-win", "syncwin"}) {
        SCOPED_TRACE(label);
        Window& window = open_page(label, "index.html", options);
        listen(window, shell::kNavigationBlockedEvent);
        json expected = json::array();
        for (const auto& c : cases) {
            if (c.by_user)
                ASSERT_TRUE(click_to_run(window, c.script)) << c.script;
            else
                ASSERT_TRUE(run_js(window, "setTimeout(() => { " + std::string(c.script) +
                                               " }, 1100); return true;"))
                    << c.script;
            if (c.announced)
                expected.push_back(c.announced);
            pump_for(std::chrono::milliseconds(c.by_user ? 300 : 1500));
            // Still the same document: the page's own state is there.
            EXPECT_EQ(window.uri(), "orvan://app/index.html") << c.script;
            EXPECT_EQ(run_js(window, "return window.testReady;"), json(true)) << c.script;
        }
        EXPECT_TRUE(pump_until([&] {
            return received(window, shell::kNavigationBlockedEvent) == expected;
        })) << received(window, shell::kNavigationBlockedEvent);
        EXPECT_EQ(framework().windows().size(), 1u);
        // A frame of the page may hold a document of its own.
        EXPECT_EQ(run_js(window, R"js(
            const f = document.createElement('iframe');
            f.srcdoc = '<p id="in">frame</p>';
            document.body.appendChild(f);
            await new Promise((r) => f.addEventListener('load', r));
            return f.contentDocument.getElementById('in').textContent;)js"),
                  json("frame"));
        // The program's own pages load.
        window.load_page("splash.html");
        EXPECT_TRUE(pump_until([&] { return window.uri() == "orvan://app/splash.html"; }));
        window.destroy();
        pump_for(std::chrono::milliseconds(50));
    }
}

TEST_F(DesktopTest, APageShowsACachedImageAndNothingElse) {
    auto opened = api::open_ephemeral_core(folder_);
    ASSERT_TRUE(opened) << opened.error().text();
    std::shared_ptr<const api::AppCore> core = *opened;
    // A 3 x 2 PNG.
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
    gdk_pixbuf_fill(pixbuf, 0x1f6fd0ff);
    gchar* buffer = nullptr;
    gsize size = 0;
    ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
    const std::string bytes(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    const auto key = api::image_cache_key("https://127.0.0.1/pixel.png");
    ASSERT_TRUE(api::image_cache_of(*core)->put(key, as_bytes(bytes), 1));

    static shell::ImageScheme* scheme = nullptr;
    static std::shared_ptr<const api::AppCore> current;
    current = core;
    if (!scheme) {
        // Registered once on the context, as the program does at start.
        scheme = new shell::ImageScheme([] { return current; });
        scheme->register_on(framework().web_context());
    }
    Window& window = open_page("main", "index.html");
    const auto loads = [&](const std::string& src) {
        return run_js(window, "const img = new Image(); img.src = " + json(src).dump() + R"js(;
            return await new Promise((resolve) => {
              img.onload = () => resolve(img.naturalWidth);
              img.onerror = () => resolve('error');
            });)js");
    };
    EXPECT_EQ(loads("orvan-img://cache/" + key), json(3));
    EXPECT_EQ(loads("orvan-img://" + key), json(3));
    EXPECT_EQ(loads("orvan-img://cache/" + std::string(64, 'e')), json("error"));
    EXPECT_EQ(loads("orvan-img://cache/../" + key.substr(2)), json("error"));
    current.reset();
    EXPECT_EQ(loads("orvan-img://cache/" + key + "?closed"), json("error"));
}

TEST_F(DesktopTest, TheTrayMenuInEachLanguageAndWhatItsItemsDo) {
    std::vector<std::string> done;
    shell::TrayActions actions;
    actions.show_main = [&] { done.push_back("show"); };
    actions.hide_main = [&] { done.push_back("hide"); };
    actions.emit = [&](std::string_view event) { done.push_back(std::string(event)); };
    actions.exit = [&](int code) { done.push_back("exit " + std::to_string(code)); };
    auto tray = shell::Tray::create(actions, "0.6.0", folder_);
    ASSERT_TRUE(tray) << tray.error();
    EXPECT_TRUE(fs::exists(folder_ / "orvan-tray.png"));

    const auto labels = [&] {
        std::vector<std::string> out;
        GList* children = gtk_container_get_children(GTK_CONTAINER((*tray)->menu()));
        for (GList* item = children; item; item = item->next) {
            GtkWidget* widget = GTK_WIDGET(item->data);
            out.push_back(GTK_IS_SEPARATOR_MENU_ITEM(widget)
                              ? "-"
                              : gtk_menu_item_get_label(GTK_MENU_ITEM(widget)));
        }
        g_list_free(children);
        return out;
    };
    EXPECT_EQ(labels(), (std::vector<std::string>{"显示主窗口(S)", "最小化到托盘(M)", "-",
                                                  "收取所有邮箱的邮件(C)", "收取新邮件(G)",
                                                  "写新邮件(N)", "-", "退出(X)"}));
    ASSERT_TRUE((*tray)->set_language("en"));
    EXPECT_EQ(labels(), (std::vector<std::string>{"Show Main Window(S)", "Minimize to Tray(M)", "-",
                                                  "Fetch All Mailboxes(C)", "Fetch New Mail(G)",
                                                  "New Message(N)", "-", "Quit(X)"}));
    ASSERT_TRUE((*tray)->set_language("zh-TW"));
    EXPECT_EQ(labels().back(), "結束(X)");

    // Each item, activated as the tray activates it.
    GList* children = gtk_container_get_children(GTK_CONTAINER((*tray)->menu()));
    for (GList* item = children; item; item = item->next)
        if (!GTK_IS_SEPARATOR_MENU_ITEM(item->data))
            gtk_menu_item_activate(GTK_MENU_ITEM(item->data));
    g_list_free(children);
    EXPECT_EQ(done, (std::vector<std::string>{"show", "hide", "tray-fetch-all", "tray-fetch-new",
                                              "show", "tray-compose-new", "exit 0"}));
    (*tray)->choose("no-such-item");
    EXPECT_EQ(done.size(), 7u);
}

// Without a StatusNotifier host (as here) the indicator falls back to the old
// system tray and searches GTK's icon path for its folder; a folder missing
// there made it read past the end of the list.
TEST_F(DesktopTest, TheTrayFolderIsInTheIconSearchPathOnceFromTheStart) {
    const auto in_search_path = [](const std::string& folder) {
        gchar** paths = nullptr;
        gint count = 0;
        gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &count);
        int found = 0;
        for (gint i = 0; i < count; ++i)
            found += folder == paths[i] ? 1 : 0;
        g_strfreev(paths);
        return found;
    };
    const std::string folder = fs::absolute(folder_).string();
    EXPECT_EQ(in_search_path(folder), 0);
    for (int i = 0; i < 2; ++i) {
        auto tray = shell::Tray::create(shell::TrayActions{}, "0.6.0", folder_);
        ASSERT_TRUE(tray) << tray.error();
        EXPECT_EQ(in_search_path(folder), 1);
        pump_for(300ms); // the indicator's fallback
    }
}

// The sizes of the icon pictures a realised window offers the window
// manager (_NET_WM_ICON: width, height, then the pixels, for each picture).
std::vector<int> offered_icon_sizes(Window& window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
    // Bytes to read at most: far more than the pictures hold. (GDK answers
    // nothing when asked for "all of it", G_MAXLONG.)
    constexpr gulong kMostBytes = 16 << 20;
    GdkAtom type = nullptr;
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    std::vector<int> sizes;
    if (!gdk || !gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_WM_ICON"),
                                  gdk_atom_intern_static_string("CARDINAL"), 0, kMostBytes, FALSE,
                                  &type, &format, &length, &data))
        return sizes;
    // 32-bit items come as longs.
    const auto* items = reinterpret_cast<const long*>(data);
    const std::size_t count = static_cast<std::size_t>(length) / sizeof(long);
    for (std::size_t at = 0; at + 1 < count;) {
        const auto width = static_cast<std::size_t>(items[at]);
        const auto height = static_cast<std::size_t>(items[at + 1]);
        EXPECT_EQ(width, height);
        sizes.push_back(static_cast<int>(width));
        at += 2 + width * height;
    }
    g_free(data);
    return sizes;
}

// The program's icon: drawn at each size with clear corners, the red plate
// and the white paper of the logo, and offered by every window built after
// it was set. The pictures are kept for looking at.
TEST_F(DesktopTest, EveryWindowOffersTheProgramsIconAtEachSize) {
    const fs::path shots = ORVAN_SCREENSHOTS;
    fs::create_directories(shots);
    for (int size : shell::kAppIconSizes) {
        SCOPED_TRACE(size);
        auto picture = shell::app_icon_picture(size);
        ASSERT_TRUE(picture);
        GdkPixbuf* p = picture.get();
        ASSERT_EQ(gdk_pixbuf_get_width(p), size);
        ASSERT_EQ(gdk_pixbuf_get_height(p), size);
        ASSERT_TRUE(gdk_pixbuf_get_has_alpha(p));
        const auto pixel = [&](double fx, double fy) {
            const int x = std::min(size - 1, static_cast<int>(fx * size));
            const int y = std::min(size - 1, static_cast<int>(fy * size));
            const guchar* at = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * 4;
            return std::array<int, 4>{at[0], at[1], at[2], at[3]};
        };
        EXPECT_EQ(pixel(0, 0)[3], 0) << "the corner is not clear";
        EXPECT_EQ(pixel(0.1, 0.5), (std::array<int, 4>{0xC6, 0x28, 0x28, 255})) << "the plate";
        EXPECT_EQ(pixel(0.3, 0.66), (std::array<int, 4>{255, 255, 255, 255})) << "the paper";
        const auto path = shots / ("app-icon-" + std::to_string(size) + ".png");
        EXPECT_TRUE(gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr));
    }

    shell::set_default_window_icon();
    Window& window = open_page("main", "index.html");
    ASSERT_TRUE(
        pump_until([&] { return gtk_widget_get_realized(GTK_WIDGET(window.gtk_window())); }));
    EXPECT_EQ(offered_icon_sizes(window),
              std::vector<int>(shell::kAppIconSizes.begin(), shell::kAppIconSizes.end()));
}

// Dialogs from a script: what the command asked for, and the answer.
class ScriptedDialogs final : public shell::DialogProvider {
public:
    void open(const shell::DialogRequest& request, GtkWindow* parent, Done done) override {
        requests.push_back(request);
        parents.push_back(parent);
        done(answers.empty() ? shell::DialogResult{} : answers.front());
        if (!answers.empty())
            answers.pop_front();
    }
    std::deque<shell::DialogResult> answers;
    std::vector<shell::DialogRequest> requests;
    std::vector<GtkWindow*> parents;
};

TEST_F(DesktopTest, ADialogRunsOnTheMainThreadWhileTheWorkerWaits) {
    auto scripted = std::make_unique<ScriptedDialogs>();
    ScriptedDialogs& dialogs = *scripted;
    dialogs.answers.push_back(std::vector<fs::path>{"/tmp/a.eml", "/tmp/b.eml"});
    shell::GtkShell gtk_shell(framework(), std::move(scripted));
    Window& main = open_page("main", "index.html");
    shell::DialogRequest request;
    request.parent_window = "main";
    request.filters = {{"EML 邮件文件", {"eml"}}};
    shell::DialogResult first;
    shell::DialogResult second;
    run_on_worker([&] {
        first = gtk_shell.run_dialog(request);
        request.parent_window = "gone";
        second = gtk_shell.run_dialog(request);
    });
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (std::vector<fs::path>{"/tmp/a.eml", "/tmp/b.eml"}));
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->empty());
    EXPECT_EQ(dialogs.parents, (std::vector<GtkWindow*>{main.gtk_window(), nullptr}));
}

// The folder a file chooser shows, once it has looked it up: it shows none
// for a while after it maps.
std::string shown_folder(GtkWidget* dialog) {
    GFile* file = gtk_file_chooser_get_current_folder_file(GTK_FILE_CHOOSER(dialog));
    if (!file)
        return {};
    char* path = g_file_get_path(file);
    std::string folder = path ? path : "";
    g_free(path);
    g_object_unref(file);
    return folder;
}

TEST_F(DesktopTest, TheDesktopsFileChooserStartsInTheAskedFolderAndIsCancelled) {
    shell::GtkShell gtk_shell(framework());
    Window& main = open_page("main", "index.html");
    const fs::path downloads = fs::canonical(folder_) / "Downloads";
    fs::create_directories(downloads);
    const std::string home = g_get_home_dir();
    // The test runs in the build folder, which GTK would show by itself: the
    // home folder and the asked one both differ from it.
    ASSERT_NE(fs::current_path(), fs::path(home));
    struct Case {
        const char* what;
        shell::DialogKind kind;
        std::optional<fs::path> start_folder;
        std::string expected;
    };
    const Case cases[] = {
        {"save, Downloads there", shell::DialogKind::Save, downloads, downloads.string()},
        {"save, no Downloads", shell::DialogKind::Save, "/nonexistent/Downloads", home},
        {"folder, Downloads there", shell::DialogKind::Folder, downloads, downloads.string()},
        {"folder, no Downloads", shell::DialogKind::Folder, "/nonexistent/Downloads", home},
        {"open, no folder asked", shell::DialogKind::OpenFiles, std::nullopt, home},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shell::DialogRequest request;
        request.kind = c.kind;
        request.parent_window = "main";
        request.start_folder = c.start_folder;
        if (c.kind == shell::DialogKind::Save)
            request.suggested_name = "报告.pdf";
        std::atomic<bool> answered{false};
        shell::DialogResult result;
        std::thread worker([&] {
            result = gtk_shell.run_dialog(request);
            answered = true;
        });
        // Without a portal the chooser is GTK's own dialog in this process.
        GtkWidget* dialog = nullptr;
        const bool shown = pump_until([&] {
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* item = toplevels; item; item = item->next)
                if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
                    gtk_widget_get_visible(GTK_WIDGET(item->data)))
                    dialog = GTK_WIDGET(item->data);
            g_list_free(toplevels);
            return dialog != nullptr;
        });
        if (shown) {
            EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), main.gtk_window());
            if (c.kind == shell::DialogKind::Save) {
                char* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
                EXPECT_STREQ(name, "报告.pdf");
                g_free(name);
            }
            std::string folder;
            EXPECT_TRUE(pump_until([&] {
                folder = shown_folder(dialog);
                return folder == c.expected;
            })) << "the dialog shows "
                << (folder.empty() ? "no folder" : folder);
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        }
        EXPECT_TRUE(pump_until([&] { return answered.load(); }));
        worker.join();
        ASSERT_TRUE(shown);
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->empty());
        // The cancelled dialog is gone before the next one opens.
        pump_until([&] {
            GList* toplevels = gtk_window_list_toplevels();
            bool open = false;
            for (GList* item = toplevels; item; item = item->next)
                open = open || (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
                                gtk_widget_get_visible(GTK_WIDGET(item->data)));
            g_list_free(toplevels);
            return !open;
        });
    }
}

// A notification server on the session bus that records what it is sent.
class NotificationServer {
public:
    NotificationServer() {
        const char* argv[] = {"/usr/bin/python3",    "-m",   "dbusmock", "--template",
                              "notification_daemon", nullptr};
        GError* error = nullptr;
        if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                           nullptr, &pid_, &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        const bool up = pump_until([&] { return owned(); });
        EXPECT_TRUE(up) << "the notification server did not come up";
    }
    ~NotificationServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            g_spawn_close_pid(pid_);
        }
        if (bus_)
            g_object_unref(bus_);
    }

    // The (summary, body) of every Notify call so far.
    std::vector<std::pair<std::string, std::string>> notified() {
        std::vector<std::pair<std::string, std::string>> out;
        GVariant* calls = call("GetCalls", nullptr);
        if (!calls)
            return out;
        GVariant* list = g_variant_get_child_value(calls, 0);
        for (gsize i = 0; i < g_variant_n_children(list); ++i) {
            GVariant* entry = g_variant_get_child_value(list, i);
            GVariant* method = g_variant_get_child_value(entry, 1);
            GVariant* args = g_variant_get_child_value(entry, 2);
            if (std::string_view(g_variant_get_string(method, nullptr)) == "Notify") {
                auto text = [&](gsize n) {
                    GVariant* boxed = g_variant_get_child_value(args, n);
                    GVariant* value = g_variant_get_variant(boxed);
                    std::string got = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                                          ? g_variant_get_string(value, nullptr)
                                          : "";
                    g_variant_unref(value);
                    g_variant_unref(boxed);
                    return got;
                };
                out.emplace_back(text(3), text(4));
            }
            g_variant_unref(args);
            g_variant_unref(method);
            g_variant_unref(entry);
        }
        g_variant_unref(list);
        g_variant_unref(calls);
        return out;
    }

    // The user clicks notification 1.
    void click_first() {
        GVariant* args = g_variant_new_parsed(
            "('org.freedesktop.Notifications', 'ActionInvoked', 'us', [<uint32 1>, <'default'>])");
        if (GVariant* done = call("EmitSignal", args))
            g_variant_unref(done);
    }

private:
    bool owned() {
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        gboolean has = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &has);
            g_variant_unref(reply);
        }
        return has;
    }
    GVariant* call(const char* method, GVariant* args) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.DBus.Mock", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            &error);
        if (!reply) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return reply;
    }

    GPid pid_ = 0;
    GDBusConnection* bus_ = nullptr;
};

TEST_F(DesktopTest, APageNotifiesAndAClickBringsTheMainWindow) {
    NotificationServer server;
    framework().set_notification_icon(folder_ / "orvan-tray.png");
    ASSERT_TRUE(shell::write_tray_picture(folder_));
    WindowOptions hidden;
    hidden.visible = false;
    Window& main = open_page("main", "index.html", hidden);
    ASSERT_FALSE(main.is_visible());
    EXPECT_EQ(run_js(main, "return await window.__orvan.invoke('notification:notify', "
                           "{title: '新邮件', body: '张三：你好'});"),
              json(nullptr));
    EXPECT_TRUE(pump_until([&] {
        return server.notified() ==
               std::vector<std::pair<std::string, std::string>>{{"新邮件", "张三：你好"}};
    }));
    server.click_first();
    EXPECT_TRUE(pump_until([&] { return main.is_visible(); }));
}

} // namespace
} // namespace orvan::framework::testing
