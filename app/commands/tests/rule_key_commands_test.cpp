// The rule and OpenPGP key commands as the pages call them: JSON in, JSON or
// one error text out.

#include "api/open.hpp"
#include "commands/dispatcher.hpp"
#include "commands/tests/call_and_wait.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace orvan::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        auto templ = (fs::temp_directory_path() / "orvan-rulecmd-XXXXXX").string();
        path_ = ::mkdtemp(templ.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class RuleKeyCommands : public ::testing::Test {
protected:
    void open_core() {
        auto core = api::open_ephemeral_core(dir.path());
        ASSERT_TRUE(core) << core.error().text();
        ASSERT_TRUE(state.core_slot().offer(*core));
    }

    ReplyOutcome call(const std::string& name, const std::string& json) {
        return testing::call_text_and_wait(state, name, json);
    }
    // The answer of a call that must succeed.
    std::string ok(const std::string& name, const std::string& json) {
        auto out = call(name, json);
        EXPECT_TRUE(out.ok) << name << " " << json << " -> " << out.text;
        return out.text;
    }
    std::string err(const std::string& name, const std::string& json) {
        auto out = call(name, json);
        EXPECT_FALSE(out.ok) << name << " " << json << " -> " << out.text;
        return out.text;
    }

    TempDir dir;
    AppState state{dir.path()};
};

const char* kInput =
    R"({"accountId":null,"name":" 周报 ","priority":3,"trigger":" manual ",)"
    R"("conditions":[{"field":"subject","op":"contains","value":"周报"}],)"
    R"("actions":[{"kind":"mark_read"},{"kind":"notify","param":null}],"stopProcessing":true})";

TEST_F(RuleKeyCommands, EveryCommandWaitsForTheCore) {
    const std::vector<std::pair<const char*, std::string>> calls = {
        {"rules_list", "{}"},
        {"rules_create", std::string(R"({"input":)") + kInput + "}"},
        {"rules_update", std::string(R"({"ruleId":1,"input":)") + kInput + "}"},
        {"rules_toggle", R"({"ruleId":1,"enabled":true})"},
        {"rules_delete", R"({"ruleId":1})"},
        {"pgp_list_keys", "{}"},
        {"pgp_generate_keypair", R"({"email":"a@b","displayName":"","passphrase":""})"},
        {"pgp_import_public_key", R"({"email":"a@b","armored":"x","source":"manual"})"},
        {"pgp_export_public_key", R"({"email":"a@b"})"},
        {"pgp_delete_key", R"({"email":"a@b"})"},
    };
    for (const auto& [name, json] : calls)
        EXPECT_EQ(err(name, json), "应用核心尚未就绪（主密码解锁前不可用）") << name;
}

TEST_F(RuleKeyCommands, RulesLifeCycle) {
    open_core();
    const std::string created = ok("rules_create", std::string(R"({"input":)") + kInput + "}");
    EXPECT_EQ(
        created,
        R"({"id":1,"accountId":null,"name":" 周报 ","priority":3,"enabled":true,)"
        R"("trigger":"manual","conditions":[{"field":"subject","op":"contains","value":"周报"}],)"
        R"("actions":[{"kind":"mark_read","param":null},{"kind":"notify","param":null}],)"
        R"("stopProcessing":true})");

    // A rule for an account that does not exist is refused by the store.
    auto second = nlohmann::json::parse(kInput);
    second["accountId"] = 7;
    EXPECT_EQ(err("rules_create", R"({"input":)" + second.dump() + "}"),
              "存储层: sql: FOREIGN KEY constraint failed");
    // An account's rule at a lower priority, then a global one.
    EXPECT_EQ(ok("add_account", R"({"cfg":{"provider":"imap","authType":"password",)"
                                R"("email":"me@example.org","imapHost":"127.0.0.1","imapPort":1,)"
                                R"("imapSecurity":"tls","smtpHost":"127.0.0.1","smtpPort":1,)"
                                R"("smtpSecurity":"tls","syncWindowDays":30},"secret":"pw"})"),
              "1");
    second["accountId"] = 1;
    second["priority"] = -5;
    second["name"] = "b";
    ok("rules_create", R"({"input":)" + second.dump() + "}");
    second["accountId"] = nullptr;
    second["priority"] = 3;
    second["name"] = "c";
    ok("rules_create", R"({"input":)" + second.dump() + "}");

    auto names = [&](const std::string& args) {
        std::string out;
        for (const auto& rule : nlohmann::json::parse(ok("rules_list", args)))
            out += rule["name"].get<std::string>() + "|";
        return out;
    };
    EXPECT_EQ(names("{}"), " 周报 |c|");
    EXPECT_EQ(names(R"({"accountId":null})"), " 周报 |c|");
    EXPECT_EQ(names(R"({"accountId":1})"), "b| 周报 |c|");

    // Disabled, then updated: the flag and the account stay.
    EXPECT_EQ(ok("rules_toggle", R"({"ruleId":2,"enabled":false})"), "null");
    EXPECT_EQ(ok("rules_toggle", R"({"ruleId":2,"enabled":false})"), "null");
    second["accountId"] = 9;
    second["name"] = "b2";
    second["trigger"] = "both";
    auto updated =
        nlohmann::json::parse(ok("rules_update", R"({"ruleId":2,"input":)" + second.dump() + "}"));
    EXPECT_EQ(updated["accountId"], 1);
    EXPECT_EQ(updated["enabled"], false);
    EXPECT_EQ(updated["name"], "b2");
    EXPECT_EQ(updated["trigger"], "both");

    // Refusals: a bad form before a missing rule, a missing rule before a
    // bad trigger.
    auto bad = second;
    bad["name"] = " ";
    EXPECT_EQ(err("rules_update", R"({"ruleId":99,"input":)" + bad.dump() + "}"),
              "配置缺失或非法: 规则名称不能为空");
    bad = second;
    bad["trigger"] = "Both";
    EXPECT_EQ(err("rules_update", R"({"ruleId":99,"input":)" + bad.dump() + "}"),
              "目标不存在: rule 99");
    EXPECT_EQ(err("rules_update", R"({"ruleId":2,"input":)" + bad.dump() + "}"),
              "配置缺失或非法: trigger 仅 incoming|manual|both，得到 \"Both\"");
    EXPECT_EQ(err("rules_create", R"({"input":)" + bad.dump() + "}"),
              "配置缺失或非法: trigger 仅 incoming|manual|both，得到 \"Both\"");
    EXPECT_EQ(err("rules_toggle", R"({"ruleId":99,"enabled":true})"), "目标不存在: rule 99");
    EXPECT_EQ(ok("rules_delete", R"({"ruleId":3})"), "null");
    EXPECT_EQ(err("rules_delete", R"({"ruleId":3})"), "目标不存在: rule 3");
    EXPECT_EQ(names(R"({"accountId":1})"), " 周报 |b2|");
}

TEST_F(RuleKeyCommands, MalformedRuleInputIsRefusedAndNothingStored) {
    open_core();
    std::string many =
        R"({"input":{"name":"n","priority":0,"trigger":"incoming","stopProcessing":false,)"
        R"("actions":[{"kind":"mark_read"}],"conditions":[)";
    for (int i = 0; i < 10000; ++i)
        many +=
            std::string(i ? "," : "") + R"({"field":"subject","op":"contains","value":"(a+)+$"})";
    many += "]}}";
    struct Case {
        std::string name;
        std::string json;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"rules_create",
         R"({"input":{"name":"n","priority":0,"trigger":"incoming","stopProcessing":false,)"
         R"("conditions":[{"field":"subject","op":"contains","value":"x"}],"actions":[{"kind":"delete_local"}],)"
         R"("conditions":[]}})",
         "invalid args `input` for command `rules_create`: duplicate field `conditions`"},
        {"rules_update",
         R"({"ruleId":1,"input":{"name":"n","priority":0,"trigger":"incoming","stopProcessing":false,)"
         R"("conditions":[{"field":"subject","op":"contains","value":"x","value":null}],"actions":[]}})",
         "invalid args `input` for command `rules_update`: duplicate field `value`"},
        {"rules_create", R"({"input":{"name":"n"}})",
         "invalid args `input` for command `rules_create`: missing field `priority`"},
        {"rules_create",
         R"({"input":{"name":"n","priority":1.5,"trigger":"incoming","stopProcessing":false,"conditions":[],"actions":[]}})",
         "invalid args `input` for command `rules_create`: invalid type: floating point `1.5`, "
         "expected i64"},
        {"rules_create", std::string(R"({"input":{"name":"a)") + "\xff" + R"("}})", ""},
        {"rules_create", R"({"input":)" + std::string(500, '[') + std::string(500, ']') + "}",
         "invalid args `input` for command `rules_create`: JSON nested deeper than 128 levels"},
    };
    for (const auto& c : cases) {
        auto text = err(c.name, c.json);
        if (c.refusal.empty())
            EXPECT_TRUE(text.starts_with("the arguments are not valid JSON")) << text;
        else
            EXPECT_EQ(text, c.refusal);
    }
    // A rule of 10,000 conditions is just a long rule.
    auto big = nlohmann::json::parse(ok("rules_create", many));
    EXPECT_EQ(big["conditions"].size(), 10000u);
    EXPECT_EQ(nlohmann::json::parse(ok("rules_list", "{}")).size(), 1u);
    // A repeated top-level key keeps its last value, as for any command.
    EXPECT_EQ(ok("rules_toggle", R"({"ruleId":99,"ruleId":1,"enabled":false})"), "null");
}

TEST_F(RuleKeyCommands, KeyCommands) {
    open_core();
    EXPECT_EQ(ok("pgp_list_keys", "{}"), "[]");
    EXPECT_EQ(err("pgp_generate_keypair", R"({"email":" \t","displayName":"x","passphrase":""})"),
              "配置缺失或非法: PGP 邮箱不能为空");
    auto pair = nlohmann::json::parse(
        ok("pgp_generate_keypair",
           R"({"email":"  Ann@Example.ORG ","displayName":" ","passphrase":""})"));
    EXPECT_EQ(pair["email"], "Ann@Example.ORG");
    EXPECT_TRUE(pair["secretArmored"].get<std::string>().starts_with(
        "-----BEGIN PGP PRIVATE KEY BLOCK-----"));
    // The generated pair is kept for its address; no answer carries its secret.
    auto kept = nlohmann::json::parse(ok("pgp_list_keys", "{}"));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["email"], "ann@example.org");
    EXPECT_EQ(kept[0]["fingerprint"], pair["fingerprint"]);
    EXPECT_FALSE(kept[0].contains("secretArmored"));
    EXPECT_EQ(kept[0]["origin"], "generated");
    // The keys card stores the new public key "by hand" after generating it;
    // the row still tells that the key was made here.
    ASSERT_TRUE(call("pgp_import_public_key", nlohmann::json({{"email", "ann@example.org"},
                                                              {"armored", pair["publicArmored"]},
                                                              {"source", "manual"}})
                                                  .dump())
                    .ok);
    kept = nlohmann::json::parse(ok("pgp_list_keys", "{}"));
    EXPECT_EQ(kept[0]["source"], "manual");
    EXPECT_EQ(kept[0]["origin"], "generated");
    EXPECT_EQ(ok("pgp_delete_key", R"({"email":"ann@example.org"})"), "null");

    const auto pub = pair["publicArmored"].get<std::string>();
    auto import = [&](const std::string& email, const std::string& armored,
                      const std::string& source) {
        return call(
            "pgp_import_public_key",
            nlohmann::json({{"email", email}, {"armored", armored}, {"source", source}}).dump());
    };
    for (const char* source : {"Manual", " manual", ""}) {
        auto out = import("ann@example.org", "not a key", source);
        EXPECT_EQ(out.text,
                  std::string("配置缺失或非法: source 仅 manual|autocrypt，得到 ") + source);
    }
    EXPECT_TRUE(import("ann@example.org", "not a key", "manual")
                    .text.starts_with("密钥层: pgp: 公钥解析: "));
    EXPECT_EQ(import("bob@example.org", pub, "manual").text,
              "密钥层: pgp: 公钥校验: 密钥的用户 ID 中没有地址 bob@example.org");
    auto first = import(" ANN@example.org\n", pub, "autocrypt");
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_EQ(first.text, R"({"email":"ann@example.org","fingerprint":")" +
                              pair["fingerprint"].get<std::string>() +
                              R"(","source":"autocrypt","replaced":false})");
    EXPECT_EQ(nlohmann::json::parse(ok("pgp_list_keys", "{}"))[0]["origin"], "autocrypt");
    auto again = nlohmann::json::parse(import("ann@example.org", pub, "manual").text);
    EXPECT_EQ(again["replaced"], true);

    auto exported =
        nlohmann::json::parse(ok("pgp_export_public_key", R"({"email":" Ann@EXAMPLE.org "})"));
    EXPECT_EQ(exported["email"], "ann@example.org");
    EXPECT_EQ(exported["source"], "manual");
    EXPECT_EQ(exported["origin"], "manual");
    EXPECT_FALSE(exported.contains("secretArmored"));
    EXPECT_EQ(nlohmann::json::parse(ok("pgp_list_keys", "{}")).size(), 1u);
    EXPECT_EQ(err("pgp_export_public_key", R"({"email":" Nobody@x "})"),
              "目标不存在: pgp_key nobody@x");
    EXPECT_EQ(ok("pgp_delete_key", R"({"email":"ANN@example.org"})"), "null");
    EXPECT_EQ(err("pgp_delete_key", R"({"email":"ann@example.org"})"),
              "目标不存在: pgp_key ann@example.org");
}

} // namespace
} // namespace orvan::commands
