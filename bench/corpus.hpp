#pragma once

// A reproducible synthetic mailbox: Latin and Chinese mail in threads of one
// to twenty messages, some with attachments, and a fixed set of queries whose
// answers a plain substring scan can check. The vocabularies are built so
// that the index's word and bigram matching and a substring scan agree on
// every query of the set (see choose_queries): a search answers what a
// plain substring scan of the texts would.

#include "mail/attachments.hpp"
#include "store/database.hpp"
#include "store/threading.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace orvan::bench {

struct CorpusOptions {
    std::size_t messages = 100000;
    std::uint64_t seed = 20261214;
    int accounts = 2;
    int folders_per_account = 5;
    double chinese_share = 0.10;
    double attachment_share = 0.05;
};

struct CorpusMessage {
    int account = 0;           // index into the accounts
    int folder = 0;            // index into that account's folders
    store::NewMessage message; // account_id and folder_id are filled at insert
    std::vector<mail::AttachmentInfo> attachments;
};

struct Corpus {
    std::vector<CorpusMessage> messages; // in arrival order
    std::vector<std::string> queries;    // user texts, one to three terms
    // User texts that look for files by name: whole names, words of them,
    // extensions, dates, versions, in Latin and Chinese.
    std::vector<std::string> attachment_queries;
    // The first two letters of a word, as searching while typing sends them:
    // each covers a few hundred words of the vocabulary, a common one most
    // messages.
    std::vector<std::string> prefix_queries;
};

Corpus make_corpus(const CorpusOptions& options);

// The ids the corpus was stored under.
struct StoredCorpus {
    std::vector<std::int64_t> accounts;
    std::vector<std::vector<std::int64_t>> folders; // per account, the inbox first
    double insert_ms = 0;                           // the messages alone
    double insert_cpu_ms = 0;                       // this thread's CPU time for them
};

// Stores the accounts, folders and messages as the synchronisation engine
// stores them: folder after folder, each in UID order, a slice of 500
// messages in one transaction, each message one upsert in the batch and,
// when it has attachments, one replacement of its attachment list, and the
// slice's full-text entries at its end. Fails with a text.
std::expected<StoredCorpus, std::string> store_corpus(store::Database& db, Corpus& corpus,
                                                      const CorpusOptions& options);

} // namespace orvan::bench
