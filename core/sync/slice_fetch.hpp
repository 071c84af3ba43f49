#pragma once

#include "common/bytes.hpp"
#include "protocol/imap_parser.hpp"
#include "protocol/imap_session.hpp"
#include "sync/slice_job.hpp"
#include "sync/slice_plan.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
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
    // By message: the start of its body when it was cut, until the rest
    // comes.
    std::vector<std::optional<Bytes>> starts;

    bool all_whole() const;
    // The place of the first message with a UID of at least `uid`.
    std::size_t index_of(std::uint32_t uid) const;
    // The bytes of the bodies still lacking of the messages from place
    // `from` up to UID `last`, by the sizes the server gave with the headers.
    std::uint64_t
    missing_bytes(std::size_t from = 0,
                  std::uint32_t last = std::numeric_limits<std::uint32_t>::max()) const;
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

// Fetches on `session` (which has the folder selected) the bodies the answer
// lacks, a batch of body_batches at a time, in order: of each batch, where
// all its bodies were cut at the same place, only their rest from there,
// else whole. The request for a batch goes out before the answer to the one
// before it is read, so that the server works on it while that answer is
// read and stored; until it is read it waits in the connection's buffers.
// A body its batch did not bring is asked for whole by itself; one that
// does not come either stays lacking (the engine stores such a message
// without it, the helper leaves it to the engine).
class BodyBatches {
public:
    BodyBatches(protocol::ImapSession& session, std::string mailbox, SliceAnswer& answer,
                std::vector<UidSpan> batches);

    const std::vector<UidSpan>& batches() const { return batches_; }
    // Fetches batch `k`, the one after that fetched last. Answers the bytes
    // that came.
    asio::awaitable<std::uint64_t> fetch(std::size_t k);

private:
    struct Request {
        // Where the bodies were cut, when that is one place for all.
        std::optional<protocol::BodyRest> rest;
        // None when it could not be sent.
        std::optional<protocol::ImapSession::SentBodies> sent;
    };
    asio::awaitable<Request> send(std::size_t k);

    protocol::ImapSession& session_;
    std::string mailbox_;
    SliceAnswer& answer_;
    std::vector<UidSpan> batches_;
    // The request for the batch after the one fetched last, once sent.
    std::optional<Request> next_;
};

// The answer's messages [from, to) as a slice to be read on the read thread,
// done up to `last`: a part of a slice whose bodies come in several batches,
// or the whole slice, which leaves the answer empty.
SliceJob slice_part(std::shared_ptr<FolderRun> folder, SliceAnswer& answer, std::size_t from,
                    std::size_t to, std::uint32_t last);

} // namespace orvan::sync
