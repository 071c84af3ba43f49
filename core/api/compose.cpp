#include "api/compose.hpp"

#include "api/accounts.hpp"
#include "api/core.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"
#include "crypto/pgp/keys.hpp"
#include "crypto/pgp/message.hpp"
#include "crypto/pgp/pgp_mime.hpp"
#include "mail/outgoing.hpp"
#include "store/accounts.hpp"
#include "store/messages.hpp"
#include "store/meta.hpp"
#include "store/outbox.hpp"
#include "store/pgp_keys.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

namespace orvan::api {

namespace {

bool is_atext(unsigned char c) {
    if (c >= 0x80)
        return true; // UTF-8 of an internationalised address
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(char(c)) != std::string_view::npos;
}

bool is_dot_atom(std::string_view text, bool (*allowed)(unsigned char)) {
    if (text.empty() || text.front() == '.' || text.back() == '.')
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.') {
            if (text[i + 1] == '.')
                return false;
        } else if (!allowed(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

bool is_quoted_local(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return false;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == '"')
            return false;
        if (c == '\\') {
            if (++i + 1 >= text.size())
                return false;
            unsigned char next = static_cast<unsigned char>(text[i]);
            if (next < 0x20 || next == 0x7f)
                return false;
        }
    }
    return true;
}

bool is_domain_char(unsigned char c) {
    return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '-';
}

bool is_domain(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        for (char c : text.substr(1, text.size() - 2))
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':'))
                return false;
        return text.size() > 2;
    }
    if (!is_dot_atom(text, is_domain_char))
        return false;
    // No label may start or end with a hyphen.
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('.', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view label = text.substr(start, end - start);
        if (label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        start = end + 1;
    }
    return true;
}

// A token of RFC 2045: printable ASCII without blanks and tspecials.
bool is_mime_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c > 0x20 && c < 0x7f &&
               std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
    });
}

// "type/subtype" and nothing else: a parameter (";boundary=...") would be
// written into the part's header as the form gave it.
bool is_mime_type(std::string_view text) {
    const auto slash = text.find('/');
    return slash != std::string_view::npos && is_mime_token(text.substr(0, slash)) &&
           is_mime_token(text.substr(slash + 1));
}

ApiError unsafe_text(std::string_view what) {
    return ApiError::config(std::string(what) + "含换行或 NUL 字符");
}

bool is_phrase_char(unsigned char c) {
    return c == ' ' || c == '\t' || (c < 0x80 && is_atext(c));
}

// A display name as it may stand before "<address>" in a header: words of
// plain characters as they are (blanks around them included), anything
// else as one quoted string. Unquoted, "Doe, John" would be two mailboxes
// and "X <boss@evil.example>" another address; the message builder writes
// a quoted name outside ASCII as encoded words.
std::string display_name_phrase(std::string_view name) {
    if (std::all_of(name.begin(), name.end(),
                    [](char c) { return is_phrase_char(static_cast<unsigned char>(c)); }))
        return std::string(name);
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string named_mailbox(std::string_view name, std::string_view address) {
    return display_name_phrase(name) + " <" + std::string(address) + ">";
}

// The From value of the account's default identity, else its address.
std::string from_value(const std::optional<store::IdentityRow>& identity,
                       const std::string& account_email) {
    if (!identity)
        return "<" + account_email + ">";
    if (identity->display_name && !trim_white_space(*identity->display_name).empty())
        return named_mailbox(*identity->display_name, identity->email);
    return "<" + identity->email + ">";
}

// Undoes an RFC 5322 quoted string ("..." with backslash escapes).
std::string unquoted(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return std::string(text);
    std::string out;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] == '\\' && i + 2 < text.size())
            ++i;
        out += text[i];
    }
    return out;
}

// One recipient of the form: the bare address for the envelope, and the
// text for the To or Cc header.
struct Recipient {
    std::string address;
    std::string header;
};

// A bare address, or "Name <address>", blanks around either allowed;
// nothing when no valid address is left.
std::optional<Recipient> parse_recipient(std::string_view text) {
    text = trim_white_space(text);
    std::string_view name;
    if (text.ends_with('>')) {
        const auto open = text.rfind('<');
        if (open == std::string_view::npos)
            return std::nullopt;
        name = trim_white_space(text.substr(0, open));
        text = trim_white_space(text.substr(open + 1, text.size() - open - 2));
    }
    if (!is_bare_address(text))
        return std::nullopt;
    const std::string display = unquoted(name);
    const bool control = std::any_of(display.begin(), display.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (control || !is_valid_utf8(display))
        return std::nullopt;
    if (trim_white_space(display).empty())
        return Recipient{std::string(text), std::string(text)};
    return Recipient{std::string(text), named_mailbox(display, text)};
}

std::string normalized_key_address(std::string_view address) {
    return ascii_lower(trim_white_space(address));
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + items[i];
    return out;
}

struct Encrypted {
    std::string bytes;
    std::string note;
};

// The OpenPGP branch. Answers nothing when the message stays plain (with
// the note saying why), or the PGP/MIME bytes.
asio::awaitable<ApiResult<Encrypted>> encrypt_for(AppCore& core, const ComposeDto& compose,
                                                  const std::vector<std::string>& all,
                                                  std::string plain) {
    const std::int64_t account_id = compose.account_id;
    std::vector<std::string> keys;
    std::vector<bool> anonymous;
    std::vector<std::string> missing;
    const std::size_t visible = compose.to.size() + compose.cc.size();
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::string address = normalized_key_address(all[i]);
        // Named: g++ 12 destroys the captures of a temporary in co_await twice.
        auto lookup = [account_id, address](store::Database& db) {
            return store::find_recipient_public_key(db, account_id, address);
        };
        auto key = co_await run_db_step(core, std::move(lookup));
        if (!key)
            co_return std::unexpected(key.error());
        if (*key) {
            keys.push_back(std::move(**key));
            anonymous.push_back(i >= visible); // blind copies stay unnamed
        } else {
            missing.push_back(std::move(address));
        }
    }
    if (!missing.empty()) {
        auto policy = co_await run_db_step(core, [](store::Database& db) {
            return store::get_meta(db, "pgp.missing_key_policy");
        });
        if (!policy)
            co_return std::unexpected(policy.error());
        if (*policy && **policy == "reject")
            co_return std::unexpected(ApiError::config(
                "PGP 缺钥拒绝（策略 reject）：以下收件人无公钥 → " + join(missing)));
        co_return Encrypted{std::move(plain), "（明文发送：" + join(missing) + " 无公钥）"};
    }
    if (!is_valid_utf8(plain))
        co_return std::unexpected(ApiError::config("内层 MIME 非 UTF-8，无法加密"));
    auto account = co_await run_db_step(
        core, [account_id](store::Database& db) { return store::get_account(db, account_id); });
    if (!account)
        co_return std::unexpected(account.error());
    if (!*account)
        co_return std::unexpected(ApiError::not_found("账户 " + std::to_string(account_id)));
    const std::string own_address = (*account)->email;
    auto secret_lookup = [own_address](store::Database& db) {
        return store::get_pgp_secret_key(db, own_address);
    };
    auto secret = co_await run_db_step(core, std::move(secret_lookup));
    if (!secret)
        co_return std::unexpected(secret.error());
    std::optional<std::string> signing_key;
    if (*secret) {
        auto is_protected = crypto::secret_key_is_protected(**secret);
        if (is_protected && !*is_protected)
            signing_key = std::move(**secret);
    }
    const std::size_t recipient_keys = keys.size();
    // The sender's own key, when one is stored, so the sent copy stays
    // readable to them.
    auto own_lookup = [account_id, own_address](store::Database& db) {
        return store::find_recipient_public_key(db, account_id,
                                                normalized_key_address(own_address));
    };
    auto own_key = co_await run_db_step(core, std::move(own_lookup));
    if (!own_key)
        co_return std::unexpected(own_key.error());
    if (*own_key && !trim_white_space(**own_key).empty()) {
        keys.push_back(std::move(**own_key));
        anonymous.push_back(false);
    }
    auto armored = crypto::encrypt_and_sign(plain, keys, signing_key, "", anonymous);
    if (!armored)
        co_return std::unexpected(map_crypto_error(armored.error()));
    std::string note = "（端到端加密 " + std::to_string(recipient_keys) + " 收件人" +
                       (signing_key ? "，已随附签名" : "") + "）";
    co_return Encrypted{crypto::build_pgp_mime(plain, *armored), std::move(note)};
}

// Ids a References header keeps at most: the conversation's first and its
// latest, as a long exchange would otherwise make the header grow without
// end.
constexpr std::size_t kMaxReferences = 20;

// A stored id ("<id>" as a server's envelope gives it, bare as an imported
// file's header was read) in the form a header carries; nothing when the
// text is not one id.
std::optional<std::string> header_id(std::string_view stored) {
    std::string_view id = trim_white_space(stored);
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>')
        id = id.substr(1, id.size() - 2);
    std::string out = "<" + std::string(id) + ">";
    if (!mail::is_single_msg_id(out))
        return std::nullopt;
    return out;
}

// In-Reply-To and References of an answer: the answered message's id,
// after the ids it referred to itself (its References, else its
// In-Reply-To). Ids that are not well formed are left out; a message
// without an id of its own leaves nothing to refer to.
mail::ThreadHeaders thread_headers(const store::MessageThreadIds& answered) {
    mail::ThreadHeaders out;
    auto own = header_id(answered.message_id);
    if (!own)
        return out;
    std::vector<std::string> earlier;
    if (answered.refs) {
        auto refs = nlohmann::json::parse(*answered.refs, nullptr, false);
        if (refs.is_array())
            for (const auto& item : refs)
                if (item.is_string())
                    if (auto id = header_id(item.get<std::string>()))
                        earlier.push_back(std::move(*id));
    }
    if (earlier.empty() && answered.in_reply_to)
        if (auto id = header_id(*answered.in_reply_to))
            earlier.push_back(std::move(*id));
    std::set<std::string> seen{*own};
    std::vector<std::string> ids;
    for (auto& id : earlier)
        if (seen.insert(id).second)
            ids.push_back(std::move(id));
    if (ids.size() > kMaxReferences - 1)
        ids.erase(ids.begin() + 1, ids.end() - std::ptrdiff_t(kMaxReferences - 2));
    ids.push_back(*own);
    out.in_reply_to = std::move(*own);
    out.references = std::move(ids);
    return out;
}

// The thread headers of an answer to the stored message; none when it is
// no longer stored, as the answer is worth sending all the same. It may be
// another account's: an answer sent from another of the user's addresses
// belongs to the conversation as well.
asio::awaitable<ApiResult<mail::ThreadHeaders>> thread_headers_for(AppCore& core,
                                                                   std::int64_t message_id) {
    auto answered = co_await run_db_step(core, [message_id](store::Database& db) {
        return store::get_message_thread_ids(db, message_id);
    });
    if (!answered)
        co_return std::unexpected(answered.error());
    if (!*answered)
        co_return mail::ThreadHeaders{};
    co_return thread_headers(**answered);
}

} // namespace

bool is_bare_address(std::string_view text) {
    if (text.empty() || text.size() > 254)
        return false;
    auto at = text.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == text.size())
        return false;
    std::string_view local = text.substr(0, at);
    std::string_view domain = text.substr(at + 1);
    if (local.size() > 64 || !is_valid_utf8(text))
        return false;
    return (is_dot_atom(local, is_atext) || is_quoted_local(local)) && is_domain(domain);
}

ApiResult<void> check_compose(const ComposeDto& compose,
                              const std::vector<AttachmentIn>& attachments) {
    const std::size_t count = compose.to.size() + compose.cc.size() + compose.bcc.size();
    if (count == 0)
        return std::unexpected(ApiError::config("至少需要一个收件人"));
    if (count > kMaxRecipients)
        return std::unexpected(ApiError::config("收件人过多（" + std::to_string(count) +
                                                " 个，最多 " + std::to_string(kMaxRecipients) +
                                                " 个）"));
    for (const auto* list : {&compose.to, &compose.cc, &compose.bcc})
        for (const auto& address : *list)
            if (!parse_recipient(address))
                return std::unexpected(
                    ApiError::config("收件人地址无效: " + utf8_lossy(address.substr(0, 300))));
    if (compose.subject && has_cr_lf_or_nul(*compose.subject))
        return std::unexpected(unsafe_text("主题"));
    for (const auto& file : attachments) {
        if (has_cr_lf_or_nul(file.filename))
            return std::unexpected(unsafe_text("附件名"));
        if (!file.mime_type.empty() && !is_mime_type(file.mime_type))
            return std::unexpected(
                ApiError::config("附件类型非法: " + utf8_lossy(file.mime_type.substr(0, 200)) +
                                 "（应为 类型/子类型）"));
    }
    return {};
}

asio::awaitable<ApiResult<SendResultDto>> enqueue_mail(AppCore& core, ComposeDto compose,
                                                       std::vector<AttachmentIn> attachments,
                                                       Clock clock) {
    if (auto checked = check_compose(compose, attachments); !checked)
        co_return std::unexpected(checked.error());
    const std::int64_t account_id = compose.account_id;
    auto settings = co_await smtp_settings_for_account(core, account_id);
    if (!settings)
        co_return std::unexpected(settings.error());
    if (compose.identity_id) {
        // The identity only goes into the row, but it must be one of this
        // account's: the foreign key alone would accept another account's.
        const std::int64_t identity_id = *compose.identity_id;
        auto owner = co_await run_db_step(
            core,
            [identity_id](store::Database& db) -> store::StoreResult<std::optional<std::int64_t>> {
                return store::get_identity_account(db, identity_id);
            });
        if (!owner)
            co_return std::unexpected(owner.error());
        if (!*owner || **owner != account_id)
            co_return std::unexpected(ApiError::not_found("身份 " + std::to_string(identity_id)));
    }
    auto identity = co_await run_db_step(core, [account_id](store::Database& db) {
        return store::get_default_identity(db, account_id);
    });
    if (!identity)
        co_return std::unexpected(identity.error());
    const std::string from = from_value(*identity, settings->username);
    if (has_cr_lf_or_nul(from))
        co_return std::unexpected(unsafe_text("发件人"));

    // The envelope, the key lookups and the stored recipients take the bare
    // addresses; the headers keep the names, quoted.
    std::vector<std::string> all;
    auto headers = [&all](const std::vector<std::string>& list) {
        std::vector<std::string> out;
        for (const auto& text : list) {
            auto recipient = parse_recipient(text); // checked above
            all.push_back(std::move(recipient->address));
            out.push_back(std::move(recipient->header));
        }
        return out;
    };
    const std::vector<std::string> to = headers(compose.to);
    const std::vector<std::string> cc = headers(compose.cc);
    headers(compose.bcc);

    std::vector<mail::MimeAttachment> files;
    for (const auto& file : attachments) {
        const std::string_view encoded = trim_white_space(file.data_b64);
        auto data = base64_decode(encoded);
        if (!data)
            co_return std::unexpected(ApiError::config(
                "附件 " + file.filename + " base64 解码失败: " + base64_refusal_text(encoded)));
        files.push_back({file.filename, file.mime_type, std::move(*data)});
    }
    mail::ThreadHeaders thread;
    if (compose.in_reply_to) {
        auto found = co_await thread_headers_for(core, *compose.in_reply_to);
        if (!found)
            co_return std::unexpected(found.error());
        thread = std::move(*found);
    }
    const std::string subject = compose.subject.value_or(std::string());
    auto built = files.empty()
                     ? mail::build_text_message(from, to, cc, subject, compose.body_text, thread)
                     : mail::build_multipart_message(from, to, cc, subject, compose.body_text,
                                                     files, thread);
    files.clear();
    if (!built)
        co_return std::unexpected(ApiError::config(built.error().text()));

    std::string bytes = std::move(built->source);
    std::string note;
    if (compose.encrypt) {
        auto encrypted = co_await encrypt_for(core, compose, all, std::move(bytes));
        if (!encrypted)
            co_return std::unexpected(encrypted.error());
        bytes = std::move(encrypted->bytes);
        note = std::move(encrypted->note);
    }

    auto blobs = core.blobs();
    auto write = [&blobs, account_id, &bytes]() {
        return blobs->write_blob(
            account_id,
            ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    };
    auto ref = co_await run_blocking(core.runtime().blocking_pool(), write);
    if (!ref)
        co_return std::unexpected(map_store_error(ref.error()));
    nlohmann::json list = all;
    std::string recipients_json =
        list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    const std::optional<std::int64_t> scheduled = compose.scheduled_at;
    const std::optional<std::int64_t> identity_id = compose.identity_id;
    // An unscheduled item is claimed in the step that stores it: no outbox
    // run can pick it up before the send below does.
    const std::int64_t lease = send_lease_until(clock(), bytes.size());
    auto store_row =
        [account_id, identity_id, ref = *ref, recipients_json, scheduled,
         lease](store::Database& db) -> store::StoreResult<std::pair<std::int64_t, std::int64_t>> {
        auto tx = store::Transaction::begin(db);
        if (!tx)
            return std::unexpected(store::StoreError(tx.error()));
        auto id =
            store::insert_outbox_item(db, account_id, identity_id, ref, recipients_json, scheduled);
        if (!id)
            return std::unexpected(id.error());
        std::int64_t attempt = 0;
        if (!scheduled) {
            auto claimed = store::claim_waiting_outbox_item(db, *id, lease);
            if (!claimed)
                return std::unexpected(claimed.error());
            attempt = claimed->value_or(0);
        }
        if (auto done = tx->commit(); !done)
            return std::unexpected(store::StoreError(done.error()));
        return std::pair{*id, attempt};
    };
    auto stored = co_await run_db_step(core, std::move(store_row));
    if (!stored)
        co_return std::unexpected(stored.error());
    const auto [outbox_id, attempt] = *stored;
    if (scheduled)
        co_return SendResultDto{outbox_id, "queued", -1,
                                "已定时（epoch ms " + std::to_string(*scheduled) +
                                    "），process_outbox 到点投递" + note};

    SendJob job;
    job.outbox_id = outbox_id;
    job.account_id = account_id;
    job.attempt = attempt;
    job.smtp = std::move(*settings);
    job.recipients = std::move(all);
    job.mime = Bytes(bytes.begin(), bytes.end());
    job.message_id = built->message_id;
    job.subject = compose.subject;
    job.note = std::move(note);
    co_return co_await send_outbox_item(core, std::move(job), clock);
}

asio::awaitable<ApiResult<std::int64_t>> save_draft(AppCore& core, ComposeDto compose) {
    const std::int64_t account_id = compose.account_id;
    auto blobs = core.blobs();
    const std::string& body = compose.body_text;
    auto write = [&blobs, account_id, &body]() {
        return blobs->write_blob(
            account_id, ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    };
    auto ref = co_await run_blocking(core.runtime().blocking_pool(), write);
    if (!ref)
        co_return std::unexpected(map_store_error(ref.error()));
    nlohmann::json to = compose.to;
    auto insert = [account_id, identity_id = compose.identity_id, subject = compose.subject,
                   ref = *ref,
                   recipients = to.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)](
                      store::Database& db) {
        return store::insert_draft(db, account_id, identity_id, subject, ref, recipients);
    };
    co_return co_await run_db_step(core, std::move(insert));
}

} // namespace orvan::api
