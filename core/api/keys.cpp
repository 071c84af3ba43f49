/*
 * Manages the OpenPGP keys kept in the store: listing, exporting, deleting, importing and
 * generating them. A public key passes through one check before import, which bounds its size,
 * parses it, and looks for a usable encryption subkey and a matching user id. Database work runs
 * through run_db_step and key generation on the blocking pool, each awaited by the coroutine that
 * started it. Listing, export, deletion and import use the normalised address or the rows stored
 * under it, so lookups do not depend on letter case or outer spaces.
 */
#include "api/keys.hpp"

#include "api/core.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "crypto/error.hpp"
#include "crypto/pgp/armor.hpp"
#include "crypto/pgp/keys.hpp"
#include "crypto/pgp/validity.hpp"
#include "store/pgp_keys.hpp"

#include <exception>

namespace orvan::api {

namespace {

ApiError key_refused(std::string why) {
    return map_crypto_error(crypto::CryptoError::pgp("公钥校验: " + std::move(why)));
}

// A clock at or before 1970 gives 0 instead of a negative number wrapped into a huge unsigned
// time, which would make keys look expired.
std::uint32_t now_seconds() {
    auto ms = now_unix_ms();
    return ms > 0 ? static_cast<std::uint32_t>(ms / 1000) : 0;
}

// A subkey the compose path can encrypt to now.
bool has_encryption_subkey(const crypto::pgp::TransferableKey& key) {
    const auto& primary = key.primary.pub;
    const std::uint32_t now = now_seconds();
    for (const auto& sub : key.subkeys) {
        if (!sub.key.pub.is_encryption_kind())
            continue;
        // One subkey must meet all the conditions itself: a kind that can encrypt, a current
        // binding to the primary key, not expired and not revoked. The binding is tested for null
        // before the expiry check dereferences it.
        const auto* binding = crypto::pgp::current_binding(primary, sub);
        if (binding && !crypto::pgp::subkey_expired(sub, *binding, now) &&
            !crypto::pgp::subkey_revoked(primary, sub))
            return true;
    }
    return false;
}

// The address of a user id: between its last "<" and the ">" after it, or
// the whole text; trimmed, ASCII letters lower-cased.
std::string user_id_address(std::string_view uid) {
    auto open = uid.rfind('<');
    if (open != std::string_view::npos) {
        auto close = uid.find('>', open);
        if (close != std::string_view::npos)
            uid = uid.substr(open + 1, close - open - 1);
    }
    return normalize_key_address(uid);
}

bool names_address(const crypto::pgp::TransferableKey& key, std::string_view address) {
    for (const auto& user : key.users) {
        if (user.tag != crypto::pgp::kUserId)
            continue;
        std::string_view text(reinterpret_cast<const char*>(user.body.data()), user.body.size());
        // An exact comparison, so the caller must pass an address that has already been through
        // normalize_key_address.
        if (user_id_address(text) == address)
            return true;
    }
    return false;
}

PgpKeyDto row_dto(const store::PgpKeyRow& row) {
    return pgp_key_to_dto(row);
}

} // namespace

// Only ASCII letters are lowered; other characters keep their case. Stored addresses and user ids
// are compared in this form, so a change here would affect lookups of rows already stored.
std::string normalize_key_address(std::string_view email) {
    return ascii_lower(trim_white_space(email));
}

Json to_json(const PgpImportResultDto& dto) {
    Json j = Json::object();
    j["email"] = dto.email;
    j["fingerprint"] = dto.fingerprint;
    j["source"] = dto.source;
    j["replaced"] = dto.replaced;
    return j;
}

Json to_json(const PgpKeyPairDto& dto) {
    Json j = Json::object();
    j["email"] = dto.email;
    j["publicArmored"] = dto.public_armored;
    j["secretArmored"] = dto.secret_armored;
    j["fingerprint"] = dto.fingerprint;
    return j;
}

// An empty normalized_email skips the user id test and checks the key alone. The size limit comes
// first, so that oversized text is never parsed.
ApiResult<CheckedPublicKey> check_public_key_for(std::string_view armored,
                                                 std::string_view normalized_email) {
    if (armored.size() > kMaxImportedKeyBytes)
        return std::unexpected(map_crypto_error(crypto::CryptoError::pgp(
            "公钥解析: 密钥文本过大（" + std::to_string(armored.size()) + " 字节，上限 " +
            std::to_string(kMaxImportedKeyBytes) + " 字节）")));
    auto parsed = crypto::parse_public_key(armored);
    if (!parsed)
        return std::unexpected(map_crypto_error(parsed.error()));
    if (!has_encryption_subkey(parsed->key))
        return std::unexpected(
            key_refused("密钥无可用的加密子键（无有效的 RSA/ECDH/X25519 加密子键）"));
    // A key stored under an address it does not name would encrypt mail for
    // that address to whoever made the key.
    if (!normalized_email.empty() && !names_address(parsed->key, normalized_email))
        return std::unexpected(
            key_refused("密钥的用户 ID 中没有地址 " + std::string(normalized_email)));
    // The result is armored afresh from the parsed key, so what gets stored is what was checked
    // and not the text that came in.
    return CheckedPublicKey{
        crypto::pgp::armor("PGP PUBLIC KEY BLOCK", crypto::pgp::serialize_key(parsed->key, true)),
        std::move(parsed->fingerprint)};
}

asio::awaitable<ApiResult<std::vector<PgpKeyDto>>> list_keys(AppCore& core) {
    auto list = [](store::Database& db) { return store::list_pgp_keys(db); };
    auto rows = co_await run_db_step(core, std::move(list));
    if (!rows)
        co_return std::unexpected(rows.error());
    std::vector<PgpKeyDto> out;
    out.reserve(rows->size());
    for (const auto& row : *rows)
        out.push_back(row_dto(row));
    co_return out;
}

asio::awaitable<ApiResult<PgpKeyDto>> export_public_key(AppCore& core, std::string email) {
    auto address = normalize_key_address(email);
    // The lambda takes a copy of the address, because the not-found text below still needs it.
    auto find = [address](store::Database& db) { return store::find_pgp_key(db, address); };
    auto row = co_await run_db_step(core, std::move(find));
    if (!row)
        co_return std::unexpected(row.error());
    // The step's own failure was handled above; an empty optional inside a successful result means
    // that no row has this address.
    if (!*row)
        co_return std::unexpected(ApiError::not_found("pgp_key " + address));
    co_return row_dto(**row);
}

asio::awaitable<ApiResult<void>> delete_key(AppCore& core, std::string email) {
    auto address = normalize_key_address(email);
    auto remove = [address](store::Database& db) { return store::delete_pgp_key(db, address); };
    auto removed = co_await run_db_step(core, std::move(remove));
    if (!removed)
        co_return std::unexpected(removed.error());
    // Deleting a key that is not there, for example a second time, is reported as not found and
    // not as success.
    if (*removed == 0)
        co_return std::unexpected(ApiError::not_found("pgp_key " + address));
    co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<PgpImportResultDto>> import_key(AppCore& core, std::string email,
                                                          std::string armored, std::string source) {
    if (source != "manual" && source != "autocrypt")
        co_return std::unexpected(ApiError::config("source 仅 manual|autocrypt，得到 " + source));
    auto address = normalize_key_address(email);
    auto checked = check_public_key_for(armored, address);
    if (!checked)
        co_return std::unexpected(checked.error());

    // Looked up before the write, since afterwards a row would be there in either case. The row
    // serves only to fill replaced.
    auto find = [address](store::Database& db) { return store::find_pgp_key(db, address); };
    auto existing = co_await run_db_step(core, std::move(find));
    if (!existing)
        co_return std::unexpected(existing.error());
    // Key, fingerprint and source are copied into the lambda; the fingerprint and source are moved
    // into the answer after the write.
    auto upsert = [address, key = checked->key_armored, fingerprint = checked->fingerprint,
                   source](store::Database& db) {
        return store::upsert_pgp_key(db, address, key, fingerprint, source);
    };
    auto stored = co_await run_db_step(core, std::move(upsert));
    if (!stored)
        co_return std::unexpected(stored.error());
    PgpImportResultDto out;
    out.email = std::move(address);
    out.fingerprint = std::move(checked->fingerprint);
    out.source = std::move(source);
    // The arrow goes through the expected to the optional inside it, so this asks whether a row
    // existed, not whether the lookup succeeded.
    out.replaced = existing->has_value();
    co_return out;
}

asio::awaitable<std::expected<PgpKeyPairDto, std::string>>
generate_key_pair(AppCore& core, std::string email, std::string display_name,
                  std::string passphrase) {
    // The pair for the page, and the secret key as the store keeps it.
    struct Generated {
        // pair.secret_armored is the form made with the user's passphrase and goes to the page;
        // stored_secret is the form without it and goes only to the store.
        PgpKeyPairDto pair;
        std::string stored_secret;
    };
    auto work = [email = std::move(email), display_name = std::move(display_name),
                 passphrase = std::move(passphrase)]() -> std::expected<Generated, std::string> {
        // The closure owns its strings and runs on a pool thread, so it does not touch the
        // coroutine's parameters. Its errors are already formatted as the command's answer text.
        std::string address(trim_white_space(email));
        if (address.empty())
            return std::unexpected(format_api_error(ApiError::config("PGP 邮箱不能为空")));
        auto pair = crypto::generate_keypair(address, trim_white_space(display_name), passphrase);
        if (!pair)
            return std::unexpected(format_api_error(map_crypto_error(pair.error())));
        // Mail to this address is opened without asking for the
        // passphrase: the store the key is kept in is encrypted itself.
        auto stored = crypto::unprotected_secret_key(pair->secret_armored, passphrase);
        if (!stored)
            return std::unexpected(format_api_error(map_crypto_error(stored.error())));
        Generated out;
        out.pair.email = std::move(address);
        out.pair.public_armored = std::move(pair->public_armored);
        out.pair.secret_armored = std::move(pair->secret_armored);
        out.pair.fingerprint = std::move(pair->fingerprint);
        out.stored_secret = std::move(*stored);
        return out;
    };
    std::exception_ptr failure;
    std::optional<std::expected<Generated, std::string>> outcome;
    try {
        outcome.emplace(co_await run_blocking(core.runtime().blocking_pool(), std::move(work)));
    } catch (...) {
        failure = std::current_exception();
    }
    // Must be tested before outcome is used: if the work threw, outcome was never filled. An
    // exception thus becomes error text, while an ordinary refusal comes back inside outcome.
    if (failure)
        co_return std::unexpected("PGP 任务失败: " + detail::exception_text(failure));
    if (!*outcome)
        co_return std::unexpected(std::move(outcome->error()));
    Generated& generated = **outcome;
    // Kept so that mail encrypted to the new key can be read, and mail sent
    // from the address signed.
    auto keep = [pair = generated.pair,
                 secret = std::move(generated.stored_secret)](store::Database& db) {
        // Takes the secret without a passphrase, so that later reading and signing need no prompt.
        return store::store_pgp_key_pair(db, pair.email, pair.public_armored, pair.fingerprint,
                                         secret);
    };
    auto kept = co_await run_db_step(core, std::move(keep));
    // If the pair cannot be stored the command fails as a whole, so the page never receives a key
    // that the store does not hold.
    if (!kept)
        co_return std::unexpected(format_api_error(kept.error()));
    co_return std::move(generated.pair);
}

} // namespace orvan::api
