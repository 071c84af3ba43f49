#pragma once

#include "crypto/pgp/armor.hpp"
#include "crypto/pgp/key.hpp"
#include "crypto/pgp/keys.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orvan::crypto::pgp::test {

// Key pairs are costly under protection: tests share unprotected ones.
inline const GeneratedKeyPair& alice() {
    static const GeneratedKeyPair pair = generate_keypair("alice@example.org", "Alice", "").value();
    return pair;
}
inline const GeneratedKeyPair& bob() {
    static const GeneratedKeyPair pair = generate_keypair("bob@example.org", "Bob", "").value();
    return pair;
}

inline Bytes unarmor(std::string_view text) {
    return dearmor(text).value().data;
}

inline std::vector<Packet> packets_of(std::string_view armored) {
    return read_packets(unarmor(armored)).value();
}

inline TransferableKey key_of(std::string_view armored, bool secret) {
    return read_first_key(packets_of(armored), secret).value();
}

inline std::string armor_public(const TransferableKey& key) {
    return armor("PGP PUBLIC KEY BLOCK", serialize_key(key, true));
}

inline std::string armor_packets(std::string_view type, const std::vector<Packet>& packets) {
    Bytes out;
    for (const auto& p : packets)
        write_packet(out, p.tag, p.body);
    return armor(type, out);
}

class TempDir {
public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "orvan-pgp-XXXXXX").string();
        path_ = mkdtemp(templ.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view data) {
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a shell command (arguments are paths this test made) and returns its
// standard output and exit status.
inline std::pair<std::string, int> run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return {"", -1};
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

} // namespace orvan::crypto::pgp::test

namespace orvan::crypto::pgp::test {

inline std::string fixture(const char* name) {
    return read_file(std::filesystem::path(ORVAN_SOURCE_DIR) / "core/crypto/pgp/tests/data" / name);
}

inline Packet packet(int tag, Bytes body) {
    return Packet{tag, std::move(body)};
}

inline Bytes concat(const std::vector<Packet>& packets) {
    Bytes out;
    for (const auto& p : packets)
        write_packet(out, p.tag, p.body);
    return out;
}

inline Bytes literal(std::string_view data, std::uint8_t format = 'u') {
    Bytes body{format, 1, 'x', 0, 0, 0, 0};
    put(body, data);
    return body;
}

// zlib-compressed data packet body.
Bytes compressed(const Bytes& inner);

// A signature by the primary key of `secret` over literal data.
Bytes sign_data(const TransferableKey& secret, std::string_view data, int type = kSigBinary);

// A one-pass signature packet body matching `sig_body`.
Bytes one_pass_for(const TransferableKey& secret, int type = kSigBinary);

// An armored message of `inner` encrypted to the first subkey of `pub`.
std::string seal_to(const TransferableKey& pub, const Bytes& inner);

// The decrypted packet sequence of a message for a key of ours, opened with
// its subkey at `subkey`.
std::vector<Packet> open_with(const TransferableKey& secret, std::string_view armored,
                              std::size_t subkey = 0);

// A key signature of `type` made by the primary key of `signer` over
// `target`'s primary (and `sub` when given) or a user id. A forgery names
// `claimed_issuer` as its issuer in place of the signer.
Signature key_signature(const TransferableKey& signer, const TransferableKey& target, int type,
                        std::vector<Subpacket> hashed, const UserPacket* uid, const Subkey* sub,
                        const PublicKey* claimed_issuer = nullptr);

} // namespace orvan::crypto::pgp::test
