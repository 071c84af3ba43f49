// orvan-command-list [FILE]: writes the command table as JSON to FILE (or to
// standard output), every command with its kind and its arguments (key, type,
// optional) in reading order. The front end's tests hold their command client
// against this list, so that a name or key the table lacks fails there
// instead of at run time.

#include "commands/command_table.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <string_view>

namespace {

using orvan::commands::ArgType;

std::string_view type_name(ArgType type) {
    switch (type) {
    case ArgType::Integer:
        return "integer";
    case ArgType::Float:
        return "float";
    case ArgType::Text:
        return "text";
    case ArgType::Boolean:
        return "boolean";
    case ArgType::Json:
        return "json";
    case ArgType::IntegerList:
        return "integerList";
    case ArgType::Compose:
        return "compose";
    case ArgType::AttachmentList:
        return "attachmentList";
    case ArgType::RuleInput:
        return "ruleInput";
    case ArgType::AccountConfig:
        return "accountConfig";
    case ArgType::ConnTest:
        return "connTest";
    case ArgType::EmlFileList:
        return "emlFileList";
    }
    return "unknown";
}

} // namespace

int main(int argc, char** argv) {
    using orvan::commands::CommandKind;
    nlohmann::ordered_json commands = nlohmann::ordered_json::array();
    for (const auto& spec : orvan::commands::command_table().commands()) {
        nlohmann::ordered_json args = nlohmann::ordered_json::array();
        for (const auto& arg : spec.args())
            args.push_back(
                {{"key", arg.key}, {"type", type_name(arg.type)}, {"optional", arg.optional}});
        commands.push_back({{"name", spec.name},
                            {"kind", spec.kind == CommandKind::Sync ? "sync" : "async"},
                            {"hasBody", spec.has_body()},
                            {"args", std::move(args)}});
    }
    const auto text = nlohmann::ordered_json{{"commands", std::move(commands)}}.dump(2) + '\n';
    if (argc < 2) {
        std::cout << text;
        return std::cout.good() ? 0 : 1;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::cerr << "orvan-command-list: cannot write " << argv[1] << '\n';
        return 1;
    }
    return 0;
}
