// Fuzz entry point for the IMAP response parser: every reader must either
// return a value or a clean error, whatever the bytes.
#include "protocol/imap_parser.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvan::ByteView line(data, size);
    (void)orvan::protocol::parse_imap_values(line);
    (void)orvan::protocol::parse_tagged_status(line);
    (void)orvan::protocol::parse_fetch_item(line);
    (void)orvan::protocol::parse_search_response(line);
    (void)orvan::protocol::parse_copyuid({orvan::Bytes(line.begin(), line.end())});
    return 0;
}
