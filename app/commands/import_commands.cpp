#include "commands/import_commands.hpp"

#include "api/eml_import.hpp"
#include "commands/dispatcher.hpp"

namespace orvan::commands::bodies {

asio::awaitable<CommandResult> import_emls(CommandContext& ctx, const Args& args) {
    const auto& files = args.get<std::vector<api::ImportEmlFileDto>>("files");
    // Every file is checked before the core is asked for: a bad one stores
    // nothing of any.
    if (auto checked = api::check_eml_files(files); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto core = api::require_core(ctx.state.core_slot());
    if (!core)
        co_return std::unexpected(std::move(core.error()));
    auto result = co_await api::import_emls(**core, args.integer("accountId"), files);
    if (!result)
        co_return std::unexpected(api::format_api_error(result.error()));
    co_return api::to_json(*result);
}

} // namespace orvan::commands::bodies
