/*
 * Reads one JSON settings file into a document with a state, and changes it by read, edit and
 * replace under a lock. Reading takes no lock and reports failures through the state, leaving the
 * object empty so that lookups fall back to defaults. Changes all pass through
 * update_ui_config_checked, which rereads the file inside the lock, hands the object to a callback
 * and writes it back whole. The page's document is checked first on its own, then merged member by
 * member in such a callback.
 */
#include "api/ui_config.hpp"

#include "common/bytes.hpp"
#include "common/fs.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace orvan::api {

namespace {

using State = UiConfigDocument::State;

// Serialises every read-modify-write of the file in this process; a second
// process on the same data directory is kept out by the instance lock.
std::mutex& ui_config_lock() {
    static std::mutex lock;
    return lock;
}

// Builds a fresh document, so a read that fails midway also drops the text gathered so far; its
// object stays empty.
UiConfigDocument unreadable(std::string problem) {
    UiConfigDocument document;
    document.state = State::Unreadable;
    document.problem = std::move(problem);
    return document;
}

// The comparison is exact: "Portable" or "dpapi " is no mode.
bool is_cred_mode(std::string_view mode) {
    return mode == kCredModeDpapi || mode == kCredModePortable || mode == kCredModeEphemeral;
}

std::expected<void, std::string> write_document(const std::filesystem::path& data_dir,
                                                const UiConfigObject& object,
                                                crypto::FileWriter& writer) {
    // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw
    // out of the save instead.
    const auto text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto tmp = data_dir / kUiConfigTempFileName;
    // A leftover of a failed rename, or anything planted under the name: the
    // new file is created afresh, never written through a link.
    (void)writer.remove(tmp);
    if (auto written =
            crypto::replace_file(writer, data_dir / kUiConfigFileName, tmp, as_bytes(text));
        !written)
        return std::unexpected(written.error().message());
    return {};
}

// The changes of the credential mode a page may record for the next start:
// to the in-memory store from the default mode, and back. The portable mode
// is entered and left only by the master-password commands, which move the
// keys: a page that wrote it, or wrote over it, would leave a store the next
// start cannot open. A missing or invalid member is the default mode.
bool page_may_switch(std::string_view from, std::string_view to) {
    // Both ends must be page modes, so an unchanged "portable" fails too: from "portable" to
    // "portable" gives false, while "dpapi" to "dpapi" gives true.
    auto page_mode = [](std::string_view mode) {
        return mode == kCredModeDpapi || mode == kCredModeEphemeral;
    };
    return page_mode(from) && page_mode(to);
}

std::optional<std::string> cred_mode_in(const UiConfigObject& object) {
    auto it = object.find(kCredModeKey);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    const auto& mode = it->get_ref<const std::string&>();
    if (!is_cred_mode(mode))
        return std::nullopt;
    return mode;
}

} // namespace

UiConfigDocument read_ui_config(const std::filesystem::path& data_dir) {
    const auto file = data_dir / kUiConfigFileName;
    // Not blocking: a FIFO under the name must not hold up the start.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        // Copied at once, since later calls may overwrite errno.
        const int err = errno;
        if (err == ENOENT)
            return {};
        if (err == ELOOP)
            return unreadable("是符号链接");
        return unreadable(std::strerror(err));
    }
    // Checked on the open descriptor, not on the path, so the file examined is the one read even
    // if the name is replaced meanwhile. A directory also opens read-only and is turned away here.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return unreadable(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return unreadable("不是普通文件");
    UiConfigDocument document;
    std::string& text = document.text;
    char buffer[16384];
    for (;;) {
        const auto n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return unreadable(std::strerror(errno));
        }
        if (n == 0)
            break;
        // Tested before appending, so the text never outgrows the limit: 1048576 bytes, 64 full
        // buffers, still pass, and one byte more is refused. Counting what was read also covers a
        // file that grows during the loop.
        if (text.size() + static_cast<std::size_t>(n) > kUiConfigMaxBytes)
            return unreadable("文件过大（超过 1 MiB）");
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // With exceptions off, a syntax error yields a discarded value. An empty file ends up here as
    // well and counts as Damaged, not Missing.
    auto parsed = UiConfigObject::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        document.state = State::Damaged;
        document.problem = parsed.is_discarded() ? "不是 JSON 文本" : "不是 JSON 对象";
        return document;
    }
    document.state = State::Read;
    document.object = std::move(parsed);
    return document;
}

std::expected<void, std::string>
update_ui_config(const std::filesystem::path& data_dir,
                 const std::function<void(UiConfigObject&)>& change, crypto::FileWriter& writer) {
    // Wraps the change in one that cannot refuse, so both forms share a single locked path.
    return update_ui_config_checked(
        data_dir,
        [&](UiConfigObject& object) -> std::expected<void, std::string> {
            change(object);
            return {};
        },
        writer);
}

std::expected<void, std::string> update_ui_config_checked(
    const std::filesystem::path& data_dir,
    const std::function<std::expected<void, std::string>(UiConfigObject&)>& change,
    crypto::FileWriter& writer) {
    // The mutex is not recursive: a change that calls any of the updating functions here would
    // lock it a second time on the same thread.
    std::lock_guard lock(ui_config_lock());
    auto document = read_ui_config(data_dir);
    if (document.state == State::Unreadable)
        return std::unexpected(std::string(kUiConfigFileName) + " 无法读取，未覆盖：" +
                               document.problem);
    // The change works on a copy in memory, so edits made before a refusal vanish with it.
    if (auto changed = change(document.object); !changed)
        return changed;
    return write_document(data_dir, document.object, writer);
}

std::optional<std::string> cred_mode_of(const UiConfigDocument& document) {
    return cred_mode_in(document.object);
}

std::optional<std::string> read_cred_mode(const std::filesystem::path& data_dir) {
    return cred_mode_of(read_ui_config(data_dir));
}

// The type is tested before get<bool>(), which would throw for a string or a number.
bool hello_unlock_of(const UiConfigDocument& document) {
    auto it = document.object.find(kHelloUnlockKey);
    return it != document.object.end() && it->is_boolean() && it->get<bool>();
}

// The mode is written as given, without a check; a text outside the three known ones would read
// back as no mode at all.
std::expected<void, std::string> set_cred_mode(const std::filesystem::path& data_dir,
                                               std::string_view mode, crypto::FileWriter& writer) {
    auto updated = update_ui_config(
        data_dir, [&](UiConfigObject& object) { object[kCredModeKey] = std::string(mode); },
        writer);
    if (!updated)
        return std::unexpected(std::string(kUiConfigFileName) + ": " + updated.error());
    return {};
}

std::expected<void, std::string> store_page_ui_config(const std::filesystem::path& data_dir,
                                                      std::string_view page_text) {
    if (page_text.size() > kUiConfigMaxBytes)
        return std::unexpected(std::string("界面设置过大（超过 1 MiB）"));
    auto page = UiConfigObject::parse(page_text, nullptr, false);
    if (page.is_discarded() || !page.is_object())
        return std::unexpected(std::string("界面设置不是 JSON 对象"));
    std::optional<std::string> wanted_mode;
    // The mode is taken out of the page's object here, so that the merge below cannot store it
    // without the switch being checked. It is copied before erase, which invalidates the iterator.
    if (auto it = page.find(kCredModeKey); it != page.end()) {
        if (!it->is_string() || !is_cred_mode(it->get_ref<const std::string&>()))
            return std::unexpected(
                "界面设置的 credMode 无效：" +
                it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        wanted_mode = it->get<std::string>();
        page.erase(it);
    }
    // The temporary file is created in this folder, so it has to exist before the update. Texts
    // refused above leave no folder behind.
    if (auto created = create_private_dirs(data_dir); !created)
        return std::unexpected(created.error().message());
    return update_ui_config_checked(
        data_dir, [&](UiConfigObject& object) -> std::expected<void, std::string> {
            if (wanted_mode) {
                // The current mode is read inside the lock, from the document about to be
                // rewritten, so no other writer in the process can change it between check and
                // save.
                const std::string from = cred_mode_in(object).value_or(kCredModeDpapi);
                if (!page_may_switch(from, *wanted_mode))
                    return std::unexpected("凭据模式不能由界面设置从 " + from + " 改为 " +
                                           *wanted_mode +
                                           "：便携主密码模式只由主密码命令进入或离开");
                object[kCredModeKey] = *wanted_mode;
            }
            // Members are replaced whole, not merged in depth: stored {"a":{"x":1}} and sent
            // {"a":{"y":2}} leave {"a":{"y":2}}. A null is stored as null and removes nothing.
            // Moving out of the page is fine because the change runs at most once.
            for (auto& [key, value] : page.items())
                object[key] = std::move(value);
            return {};
        });
}

} // namespace orvan::api
