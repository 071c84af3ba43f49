#include "api/ui_config.hpp"

#include <nlohmann/json.hpp>

namespace orvan::api {

namespace {

using Object = nlohmann::ordered_json;

Object read_object(const std::filesystem::path& file) {
    auto bytes = crypto::read_whole_file(file);
    if (!bytes)
        return Object::object();
    auto parsed = Object::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return Object::object();
    return parsed;
}

} // namespace

std::optional<std::string> read_cred_mode(const std::filesystem::path& data_dir) {
    auto object = read_object(data_dir / kUiConfigFileName);
    auto it = object.find(kCredModeKey);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::expected<void, std::string> set_cred_mode(const std::filesystem::path& data_dir,
                                               std::string_view mode, crypto::FileWriter& writer) {
    const auto file = data_dir / kUiConfigFileName;
    auto object = read_object(file);
    object[kCredModeKey] = std::string(mode);
    const auto text = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    auto tmp = file;
    tmp += ".tmp";
    if (auto written = crypto::replace_file(writer, file, tmp, as_bytes(text)); !written)
        return std::unexpected(std::string(kUiConfigFileName) + ": " + written.error().message());
    return {};
}

} // namespace orvan::api
