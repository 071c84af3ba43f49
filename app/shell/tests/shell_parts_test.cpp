// The desktop's decisions that need no display: the main window's geometry,
// the navigation guard, the image scheme's keys and answers, the tray menu
// and what a file dialog is given.

#include "api/images.hpp"
#include "api/open.hpp"
#include "crypto/tests/temp_dir.hpp"
#include "framework/scheme_response.hpp"
#include "shell/file_dialogs.hpp"
#include "shell/image_scheme.hpp"
#include "shell/navigation_guard.hpp"
#include "shell/tray.hpp"
#include "shell/window_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvan::shell {
namespace {

using nlohmann::json;

// The edge cases below are worked out from this one 1920 by 1080 area at the origin. Changing its
// size shifts the limits they probe.
const std::vector<MonitorArea> kOneMonitor = {{0, 0, 1920, 1080}};

// Puts the geometry under "windowState" beside an unrelated key, the shape in which
// restore_main_geometry looks for it. A value that is not an object can be passed too, as one of
// the rows does.
json state(json window_state) {
    return {{"lang", "en"}, {"windowState", std::move(window_state)}};
}

TEST(MainGeometry, RestoreDecision) {
    // What restore_main_geometry returns when it rejects a document. Comparing with a
    // default-constructed value rather than numbers keeps the table valid if the defaults change.
    const MainGeometry fallback;
    struct Case {
        const char* what;
        json document;
        // Empty optional and empty list mean different things. With std::nullopt the monitors are
        // unknown and the position is taken as saved, even 90000; with an empty list no monitor
        // can hold the window, so the fallback is used.
        std::optional<std::vector<MonitorArea>> monitors;
        MainGeometry expected;
    };
    // Restoring is all or nothing for size and position: one missing, mistyped or off-screen value
    // drops the whole saved state, including the maximised flag. Only a mistyped "maximized" is
    // milder and just reads as false. The limits are strict: x 1899 is below 1920 - 20 = 1900 and
    // passes, 1900 does not; x -879 with width 1000 ends at 121, over 120, while -880 ends at
    // exactly 120 and fails. Likewise y 1060 is 1080 - 20, and y -620 with height 700 ends at 80,
    // so both fail.
    const Case cases[] = {
        {"no file", json::object(), kOneMonitor, fallback},
        {"not an object", json::array({1, 2}), kOneMonitor, fallback},
        {"windowState not an object", state("x"), kOneMonitor, fallback},
        {"below the least width", state({{"w", 939}, {"h", 700}, {"x", 10}, {"y", 10}}),
         kOneMonitor, fallback},
        {"the least size", state({{"w", 940}, {"h", 600}, {"x", 10}, {"y", 10}}), kOneMonitor,
         {940, 600, 10, 10, false}},
        {"size without position", state({{"w", 1000}, {"h", 700}}), kOneMonitor, fallback},
        {"only x", state({{"w", 1000}, {"h", 700}, {"x", 5}}), kOneMonitor, fallback},
        {"a number as text", state({{"w", "1000"}, {"h", 700}, {"x", 5}, {"y", 5}}), kOneMonitor,
         fallback},
        {"integers and doubles", state({{"w", 1280}, {"h", 800.5}, {"x", 3.25}, {"y", 4}}),
         kOneMonitor, {1280, 800.5, 3.25, 4, false}},
        {"maximised", state({{"w", 1000}, {"h", 700}, {"x", 0}, {"y", 0}, {"maximized", true}}),
         kOneMonitor, {1000, 700, 0, 0, true}},
        {"maximised as text",
         state({{"w", 1000}, {"h", 700}, {"x", 0}, {"y", 0}, {"maximized", "true"}}), kOneMonitor,
         {1000, 700, 0, 0, false}},
        {"maximised on a monitor no longer there",
         state({{"w", 1000}, {"h", 700}, {"x", 3000}, {"y", 0}, {"maximized", true}}),
         kOneMonitor, fallback},
        // The edges: the corner more than 20 inside, 120 and 80 reaching past.
        {"x 1899", state({{"w", 1000}, {"h", 700}, {"x", 1899}, {"y", 100}}), kOneMonitor,
         {1000, 700, 1899, 100, false}},
        {"x 1900", state({{"w", 1000}, {"h", 700}, {"x", 1900}, {"y", 100}}), kOneMonitor,
         fallback},
        {"x -880", state({{"w", 1000}, {"h", 700}, {"x", -880}, {"y", 100}}), kOneMonitor,
         fallback},
        {"x -879", state({{"w", 1000}, {"h", 700}, {"x", -879}, {"y", 100}}), kOneMonitor,
         {1000, 700, -879, 100, false}},
        {"y 1060", state({{"w", 1000}, {"h", 700}, {"x", 0}, {"y", 1060}}), kOneMonitor,
         fallback},
        {"y -620", state({{"w", 1000}, {"h", 700}, {"x", 0}, {"y", -620}}), kOneMonitor,
         fallback},
        {"on the second monitor",
         state({{"w", 1000}, {"h", 700}, {"x", 2000}, {"y", 100}}),
         std::vector<MonitorArea>{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}},
         {1000, 700, 2000, 100, false}},
        {"no monitor at all", state({{"w", 1000}, {"h", 700}, {"x", 0}, {"y", 0}}),
         std::vector<MonitorArea>{}, fallback},
        {"monitors not known: untested",
         state({{"w", 1000}, {"h", 700}, {"x", 90000}, {"y", -90000}}), std::nullopt,
         {1000, 700, 90000, -90000, false}},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since the compared geometries alone would not tell
        // which case went wrong.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(restore_main_geometry(c.document, c.monitors), c.expected);
    }
}

TEST(MainGeometry, ASavedStateIsLogicalPixelsAndNullWhenNotFinite) {
    // The arguments are x, y, width, height, scale factor and maximised. Each length is divided by
    // the scale: 1920 / 1.5 = 1280, 1200 / 1.5 = 800, 150 / 1.5 = 100 and 90 / 1.5 = 60. The text
    // also fixes the sorted key order and the ".0" of doubles.
    EXPECT_EQ(window_state_json({150, 90, 1920, 1200, 1.5, false}).dump(),
              R"({"h":800.0,"maximized":false,"w":1280.0,"x":100.0,"y":60.0})");
    // A scale of zero gives 0 / 0 for the position and 1000 / 0 for the width, neither finite.
    // JSON has no form for such numbers, so they appear as null, while the maximised flag is kept.
    EXPECT_EQ(window_state_json({0, 0, 1000, 700, 0, true}).dump(),
              R"({"h":null,"maximized":true,"w":null,"x":null,"y":null})");
    // What was saved comes back.
    const auto saved = window_state_json({-40, 30, 1200, 900, 1, true});
    // The member order differs between the two sides: the saved call takes x and y first,
    // MainGeometry takes width and height first. The window starts at -40 and ends at 1160, so it
    // is visible enough on the monitor to be restored.
    EXPECT_EQ(restore_main_geometry(json{{"windowState", saved}}, kOneMonitor),
              (MainGeometry{1200, 900, -40, 30, true}));
}

TEST(NavigationGuard, WhatLoadsAndWhatIsRefused) {
    using V = NavigationVerdict;
    // The members before the verdict stand in the order in which NavigationRequest is filled
    // below.
    struct Case {
        const char* uri;
        bool gesture;
        bool redirect;
        bool new_window;
        bool top_document;
        V expected;
    };
    // The app's own address loads only with the exact host "app" and not as a new window. A user
    // gesture never turns a refusal into a load. Of the about: addresses, srcdoc loads in a frame
    // but blank is refused there as well as at the top, and a data: document that would load in a
    // frame is refused when reached by a redirect.
    const Case cases[] = {
        {"orvan://app/index.html", false, false, false, false, V::Load},
        {"orvan://app/index.html#win=reader&mid=7", false, false, false, true, V::Load},
        {"orvan://app/index.html", true, false, true, false, V::Refuse}, // window.open
        {"orvan://other/index.html", false, false, false, false, V::Refuse},
        // A link clicked in a message goes nowhere by itself: the page asks.
        {"https://127.0.0.1/mail", true, false, false, false, V::Refuse},
        {"https://127.0.0.1/mail", false, false, false, false, V::Refuse}, // script
        {"https://127.0.0.1/mail", true, true, false, false, V::Refuse},   // redirect
        {"https://127.0.0.1/mail", true, false, true, false, V::Refuse},
        {"https://127.0.0.1/mail", false, false, true, false, V::Refuse},
        {"https://127.0.0.1/mail", true, false, false, true, V::Refuse},
        {"http://127.0.0.1/mail", true, false, false, false, V::Refuse},
        {"http://localhost/", true, false, false, false, V::Refuse},
        {"file:///etc/passwd", true, false, false, false, V::Refuse},
        {"javascript:alert(1)", true, false, false, false, V::Refuse},
        {"mailto:a@b.c", true, false, false, false, V::Refuse},
        {"HTTPS://127.0.0.1/", true, false, false, false, V::Refuse},
        // Frame documents load; as the top frame's document they are refused.
        {"about:srcdoc", false, false, false, false, V::Load},
        {"about:blank", false, false, false, false, V::Refuse},
        {"data:text/html,<p>x", false, false, false, false, V::Load},
        {"data:text/html,<p>x", false, false, false, true, V::Refuse},
        {"about:blank", false, false, false, true, V::Refuse},
        {"data:text/html,<p>x", false, true, false, false, V::Refuse},
        {"", false, false, false, false, V::Refuse},
    };
    for (const auto& c : cases) {
        // Filled by position, so reordering the booleans in NavigationRequest would silently
        // change what the rows mean.
        framework::NavigationRequest request{c.uri, c.gesture, c.redirect, c.new_window,
                                             c.top_document};
        // The same address occurs in several rows with different flags, so the message prints
        // every input to identify the failing one.
        EXPECT_EQ(judge_navigation(request), c.expected)
            << c.uri << " gesture " << c.gesture << " redirect " << c.redirect << " new window "
            << c.new_window << " top document " << c.top_document;
    }
}

TEST(NavigationGuard, ARefusalIsAnnouncedToTheWindowThatAsked) {
    // Keeps its own copies, because the hook receives the event name and window as views that need
    // not outlive the call.
    struct Event {
        std::string name, payload, window;
        // Needed to compare the recorded list with the expected one in a single check.
        bool operator==(const Event&) const = default;
    };
    std::vector<Event> events;
    // The lambda writes to events by reference, so events is declared first and outlives the
    // hooks.
    const NavigationGuardHooks hooks{
        [&](std::string_view event, const std::string& payload, std::string_view window) {
            events.push_back({std::string(event), payload, std::string(window)});
        }};
    // True lets the load go on and announces nothing, which is why the expected list has no entry
    // for this call. Flags left out of the braces take their defaults.
    EXPECT_TRUE(act_on_navigation(hooks, "main", {"orvan://app/index.html"}));
    // The payload is the address as a JSON string, so the quotes inside it come out escaped and
    // the receiver can parse it whole.
    EXPECT_FALSE(act_on_navigation(hooks, "reader-win", {"https://127.0.0.1/a?b=\"c\"", true}));
    // A middle click or a target asks for a window: refused the same way.
    EXPECT_FALSE(act_on_navigation(hooks, "main", {"https://127.0.0.1/b", true, false, true}));
    // A line break in the address must reach the window as the two characters \n inside the JSON
    // string, not as a raw break.
    EXPECT_FALSE(act_on_navigation(hooks, "main", {"file:///etc/passwd\n"}));
    const std::vector<Event> expected{
        {"external-nav-blocked", R"("https://127.0.0.1/a?b=\"c\"")", "reader-win"},
        {"external-nav-blocked", R"("https://127.0.0.1/b")", "main"},
        {"external-nav-blocked", R"("file:///etc/passwd\n")", "main"},
    };
    // Comparing whole lists checks the order and number of announcements as well as their content:
    // one for each refusal.
    EXPECT_EQ(events, expected);
}

TEST(ImageScheme, TheKeyOfAnAddress) {
    const std::string key(64, 'a');
    const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
    const std::string lower = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
    const std::string other(64, 'b');
    struct Case {
        std::string uri;
        std::optional<std::string> expected;
    };
    // A key is a whole host or path segment of exactly 64 hex digits, returned in lower case; 63
    // or 65 digits or a ".png" ending give none. The host is tried first, without user and port,
    // then the path, where the first match wins. Query and fragment are cut off. "..%2F" is not
    // decoded into a separator, so that segment is too long. The row with a line break still has
    // 32 + 1 + 31 = 64 characters, so only the character itself can rule it out.
    const Case cases[] = {
        {"orvan-img://cache/" + key, key},
        {"orvan-img://cache/" + upper, lower},
        {"orvan-img://cache/" + key + "?v=2", key},
        {"orvan-img://cache/" + key + "#f", key},
        {"orvan-img://" + key, key},
        {"orvan-img://" + upper + ":8080/", lower},
        {"orvan-img://user@" + key + "/", key},
        // The host wins over a key in the path.
        {"orvan-img://" + key + "/" + other, key},
        {"orvan-img://cache/x/" + key + "/y", key},
        {"orvan-img://cache/" + key + "/" + other, key},
        {"orvan-img://cache/" + key.substr(1), std::nullopt},
        {"orvan-img://cache/" + key + "a", std::nullopt},
        {"orvan-img://cache/" + key + ".png", std::nullopt},
        {"orvan-img://cache/..%2F" + key, std::nullopt},
        {"orvan-img://cache/../../orvan.db", std::nullopt},
        {"orvan-img://cache/" + std::string(63, 'a') + "g", std::nullopt},
        {"orvan-img://cache/" + key.substr(0, 32) + "\n" + key.substr(33), std::nullopt},
        {"orvan-img://cache/" + std::string(1 << 20, 'a'), std::nullopt},
        {"orvan-img://cache/", std::nullopt},
        {"orvan-img:", std::nullopt},
        {"", std::nullopt},
    };
    // The address is cut to 200 characters in the message because one row is over a megabyte long.
    for (const auto& c : cases)
        EXPECT_EQ(image_key_of(c.uri), c.expected) << c.uri.substr(0, 200);
}

TEST(ImageScheme, ACachedImageWithItsTypeAndNosniffAnythingElse404) {
    // Declared before the core so that the folder is removed only after the core using it is gone.
    crypto::testing::TempDir dir;
    auto opened = api::open_ephemeral_core(dir.path());
    ASSERT_TRUE(opened) << opened.error().text();
    std::shared_ptr<const api::AppCore> core = *opened;
    // Only the eight signature bytes are those of a PNG; the rest is filler. The image is still
    // served, so respond does not depend on being able to decode it.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    const auto key = api::image_cache_key("https://127.0.0.1/i.png");
    auto cache = api::image_cache_of(*core);
    ASSERT_TRUE(cache);
    ASSERT_TRUE(cache->put(key, as_bytes(png), 7));

    // The scheme gets the core through a callback, not directly, which lets it exist before a
    // store is open. The callback refers to the local core, which therefore has to outlive the
    // scheme.
    ImageScheme scheme([&] { return core; });
    const auto served = scheme.respond("orvan-img://cache/" + key);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.content_type, "image/png");
    EXPECT_EQ(std::string(served.body.begin(), served.body.end()), png);
    // 604800 seconds is 7 * 24 * 3600, one week. With nosniff the browser keeps to the stated type
    // instead of guessing one from the content.
    const framework::HeaderList headers = {{"X-Content-Type-Options", "nosniff"},
                                           {"Cache-Control", "max-age=604800"},
                                           {"Access-Control-Allow-Origin", "*"}};
    EXPECT_EQ(served.headers, headers);

    // A file sealed under another store's key, a damaged one, an unknown key.
    crypto::testing::TempDir other_dir;
    auto other = api::open_ephemeral_core(other_dir.path());
    ASSERT_TRUE(other);
    const auto foreign_key = api::image_cache_key("https://127.0.0.1/other.png");
    ASSERT_TRUE(api::image_cache_of(**other)->put(foreign_key, as_bytes(png), 1));
    // The cache file is named by its key, so the copy lies exactly where the first store looks for
    // it. The 404 below thus comes from content it cannot open, not from a missing file.
    std::filesystem::copy_file(other_dir.path() / "img-cache" / foreign_key,
                               dir.path() / "img-cache" / foreign_key);
    const auto damaged_key = api::image_cache_key("https://127.0.0.1/damaged.png");
    ASSERT_TRUE(cache->put(damaged_key, as_bytes(png), 7));
    // Stored whole first and then cut to 20 bytes, so the file is present under the right name but
    // can no longer be opened.
    std::filesystem::resize_file(dir.path() / "img-cache" / damaged_key, 20);

    for (const std::string& uri : std::vector<std::string>{
             "orvan-img://cache/" + foreign_key, "orvan-img://cache/" + damaged_key,
          "orvan-img://cache/" + std::string(64, 'c'), "orvan-img://cache/../orvan.db",
          "orvan-img://cache/" + key.substr(1)}) {
        const auto missing = scheme.respond(uri);
        EXPECT_EQ(missing.status, 404) << uri;
        // Every failure gives the same body, so the page cannot tell a damaged file from an
        // unknown key or a malformed address.
        EXPECT_EQ(std::string(missing.body.begin(), missing.body.end()), "orvan-img: not cached");
        // A miss carries no Cache-Control, unlike a hit, so the week-long lifetime is not given to
        // an answer that may change once the image is cached.
        EXPECT_EQ(missing.headers, (framework::HeaderList{{"X-Content-Type-Options", "nosniff"}}));
    }
    // Before the store is open nothing is served.
    ImageScheme closed([] { return std::shared_ptr<const api::AppCore>(); });
    EXPECT_EQ(closed.respond("orvan-img://cache/" + key).status, 404);
}

TEST(Tray, TheMenuInEachLanguage) {
    // Flattens each entry to "id=label", with "|" at the end where a separator follows, so one
    // comparison covers ids, labels, order and grouping.
    auto labels = [](std::string_view language) {
        std::vector<std::string> out;
        for (const auto& entry : tray_menu_entries(language))
            out.push_back(entry.id + "=" + entry.label + (entry.separator_after ? "|" : ""));
        return out;
    };
    // The ids stay the same in every language and only the labels change. This list also serves as
    // the expected fallback at the end.
    const std::vector<std::string> zh = {"show=显示主窗口(S)",      "minimize=最小化到托盘(M)|",
                                         "fetch-all=收取所有邮箱的邮件(C)", "fetch-new=收取新邮件(G)",
                                         "compose-new=写新邮件(N)|", "quit=退出(X)"};
    EXPECT_EQ(labels("zh"), zh);
    EXPECT_EQ(labels("zh-TW"),
              (std::vector<std::string>{"show=顯示主視窗(S)", "minimize=最小化到托盤(M)|",
                                        "fetch-all=收取所有信箱的郵件(C)", "fetch-new=收取新郵件(G)",
                                        "compose-new=寫新郵件(N)|", "quit=結束(X)"}));
    EXPECT_EQ(labels("en"),
              (std::vector<std::string>{"show=Show Main Window(S)", "minimize=Minimize to Tray(M)|",
                                        "fetch-all=Fetch All Mailboxes(C)",
                                        "fetch-new=Fetch New Mail(G)", "compose-new=New Message(N)|",
                                        "quit=Quit(X)"}));
    // Language codes are matched exactly: other case or an underscore is not recognised. Whatever
    // is unknown, even "EN" or an empty code, gets the "zh" menu rather than the English one.
    for (const char* other : {"EN", "zh-tw", "zh_TW", "fr", ""})
        EXPECT_EQ(labels(other), zh) << other;
}

TEST(FileDialogs, HostileFiltersAndAMissingStartFolder) {
    const std::vector<FileFilter> filters = {
        {"EML 邮件文件", {"eml"}},
        {"bad\x01label", {"*", "a/b", "", "x y", "tar.gz", "\xff"}},
        {"nothing usable", {"../..", "*.*"}},
    };
    // Three filters go in and two come out: the last loses both its extensions and is dropped with
    // them. The size is asserted because the lines below index into the result.
    const auto usable = usable_filters(filters);
    ASSERT_EQ(usable.size(), 2u);
    EXPECT_EQ(usable[0].label, "EML 邮件文件");
    EXPECT_EQ(usable[0].extensions, std::vector<std::string>{"eml"});
    // The control character becomes a space, so the label stays readable instead of being
    // rejected.
    EXPECT_EQ(usable[1].label, "bad label");
    // A wildcard, a slash, an empty text, a space and a byte that is not valid UTF-8 each rule out
    // an extension. A dot between two parts is allowed, so "tar.gz" remains.
    EXPECT_EQ(usable[1].extensions, std::vector<std::string>{"tar.gz"});

    DialogRequest request;
    // With no start folder set, the dialog opens in the home folder as GLib reports it; the next
    // check expects the same for a folder that does not exist.
    EXPECT_EQ(dialog_start_folder(request), std::filesystem::path(g_get_home_dir()));
    request.start_folder = "/nonexistent/orvan/Downloads";
    EXPECT_EQ(dialog_start_folder(request), std::filesystem::path(g_get_home_dir()));
    crypto::testing::TempDir dir;
    // A folder that exists is used unchanged. The temporary one is there until the test ends, so
    // the result does not depend on the machine.
    request.start_folder = dir.path();
    EXPECT_EQ(dialog_start_folder(request), dir.path());
}

} // namespace
} // namespace orvan::shell
