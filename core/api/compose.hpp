#pragma once

// Composing: a compose form becomes one stored outgoing message in the
// outbox (sent at once unless it is scheduled), or a draft.

#include "api/api_error.hpp"
#include "api/inputs.hpp"
#include "api/outbox.hpp"
#include "api/records.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::api {

class AppCore;

// More envelope recipients than this in one message are refused: servers
// commonly stop far below it, and a send that fails on recipient 900 helps
// nobody.
inline constexpr std::size_t kMaxRecipients = 500;

// Whether the text is one bare address ("local@domain") as it goes between
// the angle brackets of RCPT TO: no display name, no white space or control
// characters, a dot-atom or quoted local part of at most 64 bytes, a domain
// of dot-separated labels or an address literal, 254 bytes in all. UTF-8 is
// accepted in both parts (internationalised mail).
bool is_bare_address(std::string_view text);

// Checks the form's recipients, subject and attachment names and types;
// the refusal is a Config error that names the bad value. Nothing has been
// stored when it fails.
ApiResult<void> check_compose(const ComposeDto& compose,
                              const std::vector<AttachmentIn>& attachments);

// Builds, optionally encrypts, stores and (without a scheduled time) sends
// the message. The answer of send_mail and schedule_send.
asio::awaitable<ApiResult<SendResultDto>> enqueue_mail(AppCore& core, ComposeDto compose,
                                                       std::vector<AttachmentIn> attachments,
                                                       Clock clock = system_clock());

// Keeps the form as a new draft row; answers its id.
asio::awaitable<ApiResult<std::int64_t>> save_draft(AppCore& core, ComposeDto compose);

} // namespace orvan::api
