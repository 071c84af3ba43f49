#include "start/launch.hpp"

#include "api/master_password.hpp"
#include "api/ui_config.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "start/path_text.hpp"

#include "crypto/secrets_file.hpp"

#include <cstdlib>
#include <sys/stat.h>

namespace orvan::start {

namespace {

// "secrets.enc" holds the wrapped data key and the account secrets: a few
// kilobytes. Anything else under its name is not read at all: a FIFO would
// hang the start and a huge file exhaust the memory.
constexpr off_t kMaxSecretsFileBytes = 16 << 20;

std::optional<std::string> unusable_secrets_file(const std::filesystem::path& data_dir) {
    struct stat st {};
    if (::lstat((data_dir / crypto::kSecretsFileName).c_str(), &st) != 0)
        return std::nullopt; // missing: a first start, or the default mode
    if (S_ISLNK(st.st_mode))
        return "是符号链接";
    if (!S_ISREG(st.st_mode))
        return "不是普通文件";
    if (st.st_size > kMaxSecretsFileBytes)
        return "文件过大（超过 16 MiB）";
    return std::nullopt;
}

} // namespace

commands::StartFacts Launch::facts() const {
    commands::StartFacts facts;
    facts.data_mode = std::string(data_mode_text(choice.mode));
    facts.migrated_from = choice.migrated_from;
    facts.data_note = choice.note;
    facts.cred_mode = cred_mode;
    facts.process_start = started;
    return facts;
}

std::expected<Launch, int> prepare_launch(const DataDirInputs& inputs,
                                          std::chrono::steady_clock::time_point started,
                                          std::ostream& err) {
    auto choice = choose_data_dir(inputs);
    if (choice.source_in_use) {
        err << instance_lock_error_line(choice.dir, {InstanceLockError::Kind::Busy, {}, {}})
            << "\n";
        return std::unexpected(kExitStoreFailed);
    }
    if (auto created = create_private_dirs(choice.dir); !created) {
        err << "Orvan：数据目录创建失败：" << created.error().message() << "（"
            << path_text(choice.dir) << "）\n";
        return std::unexpected(kExitStartFailed);
    }
    auto lock = InstanceLock::acquire(choice.dir);
    if (!lock) {
        err << instance_lock_error_line(choice.dir, lock.error()) << "\n";
        return std::unexpected(kExitStoreFailed);
    }
    if (choice.migrated_from)
        err << "Orvan 数据目录已迁移：" << path_text(*choice.migrated_from) << " -> "
            << path_text(choice.dir) << "\n";
    if (choice.note)
        err << "Orvan 数据目录附注：" << *choice.note << "（模式 " << data_mode_text(choice.mode)
            << "）\n";

    if (auto problem = unusable_secrets_file(choice.dir)) {
        err << "Orvan：" << crypto::kSecretsFileName << " 无法使用（" << *problem
            << "），存储未打开：" << path_text(choice.dir / crypto::kSecretsFileName) << "\n";
        return std::unexpected(kExitStoreFailed);
    }

    // Read once here only to tell the user: every reader takes the defaults
    // of what it cannot use, and nothing is rewritten because of it.
    const auto settings = api::read_ui_config(choice.dir);
    using State = api::UiConfigDocument::State;
    if (settings.state == State::Damaged || settings.state == State::Unreadable)
        err << "Orvan：" << api::kUiConfigFileName << " 无法使用（" << settings.problem
            << "），界面设置取默认值\n";

    // After an interrupted change of the master-password mode the record may
    // disagree with "secrets.enc"; the file decides.
    auto mode = api::settle_credential_mode(choice.dir).value_or(api::kCredModeDpapi);
    return Launch{std::move(choice), std::move(mode), started, std::move(*lock)};
}

DataDirInputs process_inputs(int argc, char** argv) {
    DataDirInputs inputs;
    for (int i = 1; i < argc; ++i)
        inputs.args.emplace_back(argv[i]);
    // Taken as text only when it is text.
    if (const char* value = std::getenv(kDataDirEnvironment); value && is_valid_utf8(value))
        inputs.environment = value;
    inputs.exe_dir = executable_dir();
    inputs.per_user_dir = per_user_data_dir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
    return inputs;
}

} // namespace orvan::start
