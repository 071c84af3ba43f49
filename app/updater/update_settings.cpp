/*
 * Builds the updater's settings from the build's constants and lets a replacement held in memory
 * take their place. current_settings returns that replacement if one is set and otherwise builds
 * the defaults afresh. The replacement is shared state behind one mutex, and callers get copies,
 * so a later change does not reach settings already handed out.
 */
#include "updater/update_settings.hpp"

#include "updater/build_config.hpp"

#include <mutex>

namespace orvan::updater {

namespace {

// Empty entries are dropped: "a;;b;" gives a and b, and an empty list gives no hosts.
std::vector<std::string> split_hosts(std::string_view list) {
    std::vector<std::string> hosts;
    while (!list.empty()) {
        auto end = list.find(';');
        auto host = list.substr(0, end);
        if (!host.empty())
            hosts.emplace_back(host);
        if (end == std::string_view::npos)
            break;
        list.remove_prefix(end + 1);
    }
    return hosts;
}

std::mutex& settings_mutex() {
    static std::mutex m;
    return m;
}

// Touch this only while holding settings_mutex().
std::optional<UpdaterSettings>& replaced() {
    static std::optional<UpdaterSettings> s;
    return s;
}

} // namespace

UpdaterSettings built_in_settings() {
    UpdaterSettings s;
    s.manifest_url = std::string("https://") + build::kManifestHost + "/update/latest.json";
    s.package_hosts = split_hosts(build::kPackageHosts);
    s.key_slots = {{"primary", build::kPrimaryKey}, {"prev", build::kPreviousKey}};
    s.manual_download_hint =
        std::string("请到 ") + build::kDownloadPageHost + "/download.html 手动下载";
    return s;
}

UpdaterSettings current_settings() {
    std::lock_guard lock(settings_mutex());
    if (replaced())
        return *replaced();
    return built_in_settings();
}

std::string_view program_version() {
    return build::kProgramVersion;
}

namespace testing {

void replace_settings(UpdaterSettings settings) {
    std::lock_guard lock(settings_mutex());
    replaced() = std::move(settings);
}

void restore_built_in_settings() {
    std::lock_guard lock(settings_mutex());
    replaced().reset();
}

} // namespace testing

} // namespace orvan::updater
