# The IMAP and SMTP sessions, on the parser, streams, tunnel and TLS above.
target_sources(orvan_protocol PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/imap_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/imap_fetched_items.cpp
    ${CMAKE_CURRENT_LIST_DIR}/imap_line_reader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/imap_server_words.cpp
    ${CMAKE_CURRENT_LIST_DIR}/imap_session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_connect.cpp
    ${CMAKE_CURRENT_LIST_DIR}/smtp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/smtp_reply.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stream_io.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wire_text.cpp)

orvan_test(protocol_imap_smtp_pure_tests
    SOURCES tests/imap_commands_test.cpp tests/imap_line_reader_test.cpp tests/smtp_reply_test.cpp
            tests/stream_io_test.cpp
    LIBS orvan_protocol)

# Sessions against tests/fake_server.py, a scripted server on loopback.
orvan_test(protocol_session_fake_tests
    SOURCES tests/imap_session_fake_test.cpp
    LIBS orvan_protocol
    TIMEOUT 120)

# Sessions against the loopback test servers, directly and through the proxies.
orvan_test(protocol_session_live_tests
    SOURCES tests/sessions_live_test.cpp
    LIBS orvan_protocol orvan_test_support
    FIXTURES dovecot smtp http_proxy socks_proxy
    TIMEOUT 120)

orvan_test(protocol_smtp_fake_tests
    SOURCES tests/smtp_session_fake_test.cpp
    LIBS orvan_protocol
    TIMEOUT 120)

# What reading an answer holds in memory, against the answer's size, and
# allocation failure in the middle of a response: programs of their own, since
# they replace the global allocation functions.
orvan_test(protocol_answer_memory_tests
    SOURCES tests/imap_answer_memory_test.cpp
    LIBS orvan_protocol
    TIMEOUT 300)

orvan_test(protocol_allocation_failure_tests
    SOURCES tests/imap_allocation_failure_test.cpp
    LIBS orvan_protocol
    TIMEOUT 60)

# The response reader (framing and the readers of whole responses) under
# libFuzzer, and its corpus replayed under g++. The replay is a program of its
# own: each program has one fuzz entry point.
orvan_fuzz_replay(protocol_response_fuzz_replay
    SOURCES fuzz/imap_response_fuzz.cpp
    LIBS orvan_protocol
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/imap_response)

orvan_fuzzer(protocol_response_fuzz
    SOURCES fuzz/imap_response_fuzz.cpp
            imap_cursor.cpp imap_fetch_item.cpp imap_line_reader.cpp imap_parser.cpp
            imap_token_text.cpp imap_commands.cpp memory_budget.cpp wire_text.cpp error.cpp
            ../common/base64.cpp ../common/mailbox_name.cpp ../common/secret.cpp
            ../common/text.cpp ../common/utf.cpp
    LIBS PkgConfig::SODIUM
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/imap_response
    SECONDS 10)
