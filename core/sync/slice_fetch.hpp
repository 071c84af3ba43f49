#pragma once

#include "common/bytes.hpp"
#include "protocol/imap_parser.hpp"
#include "protocol/imap_session.hpp"
#include "sync/cancel_registry.hpp"
#include "sync/record_reader.hpp"
#include "sync/slice_job.hpp"
#include "sync/slice_plan.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvan::sync {

// One slice as the server answered it: the headers of each message with the
// start of its body, all in one request. A body that came whole needs no
// second request.
struct SliceAnswer {
    // The slice's messages in UID order, their bodies moved out.
    std::vector<protocol::FetchItem> items;
    // By message: its body when it came whole.
    std::vector<std::optional<Bytes>> texts;
    // By message: its body was cut and is still to be fetched.
    std::vector<bool> needed;

    bool all_whole() const;
};

// Sorts the answer to the fetch of `slice`, whose bodies came up to
// `text_cap` bytes. The answer may carry FETCH responses the server sends of
// its own accord, such as flags another client changed meanwhile; they name
// no new message. An item with a UID of the slice and any of the parts only
// this request asks for (envelope, header, internal date) is a message to
// store, even when its envelope could not be read. The folder's last UID
// moves with the messages stored, so they must be stored in UID order,
// whatever order the server answers in.
SliceAnswer sort_slice_answer(std::vector<protocol::FetchItem> items, UidSpan slice,
                              std::uint64_t text_cap);

// Fetches the bodies the answer lacks on `session` (which has the folder
// selected), a batch of at most `batch_bytes` at a time (see body_batches),
// and reads each message into `job` as its body is there, so that only one
// batch is held at once. A body the batch did not bring is asked for by
// itself; a message whose body cannot be had is stored without it. Stops
// before the first message a cancel is seen at, then marks the slice cut
// short.
asio::awaitable<void> fetch_and_read_rest(protocol::ImapSession& session,
                                          const std::string& mailbox, SliceAnswer answer,
                                          SliceJob& job, std::uint64_t batch_bytes,
                                          const RecordReader& reader, const CancelFlag& cancel);

} // namespace orvan::sync
