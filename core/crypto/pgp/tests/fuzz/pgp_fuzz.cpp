// libFuzzer entry point. The first byte picks what the rest is fed to: an
// armored public key, an armored secret key (unlocked with the empty
// passphrase), the decrypted content of a message for a fixed key, or a
// text taken as an armored message. Every outcome must be a sound value or
// an OpenPGP error (pgp_checks.hpp).
#include "pgp_checks.hpp"

#include "crypto/pgp/armor.hpp"
#include "crypto/pgp/keys.hpp"
#include "crypto/pgp/message.hpp"
#include "crypto/pgp/session.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace orvan;
using namespace orvan::crypto;
using namespace orvan::crypto::pgp;

namespace {

struct Fixed {
    GeneratedKeyPair pair;
    PublicKey subkey;
};

const Fixed& fixed() {
    static const Fixed f = [] {
        auto pair = generate_keypair("fuzz@example.org", "", "");
        if (!pair)
            std::abort();
        auto block = dearmor(pair->public_armored).value();
        auto key = read_first_key(read_packets(block.data).value(), false).value();
        return Fixed{std::move(*pair), key.subkeys.at(0).key.pub};
    }();
    return f;
}

// `content` as the plaintext of a message to the fixed key.
std::string seal(ByteView content) {
    SessionKey session{kAes256, SecretBytes(32)};
    Bytes out;
    if (!random_fill(session.key.span()))
        return {};
    auto pkesk = make_pkesk(fixed().subkey, session);
    auto data = seal_seipd(session, content);
    if (!pkesk || !data)
        return {};
    write_packet(out, kPkesk, *pkesk);
    write_packet(out, kSeipd, *data);
    return armor("PGP MESSAGE", out);
}

void check(const std::string& problem) {
    if (!problem.empty()) {
        std::fprintf(stderr, "pgp: %s\n", problem.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    ByteView input(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        check(test::imported_problem(import_public_key(armor("PGP PUBLIC KEY BLOCK", input))));
        break;
    case 1: {
        auto key = parse_secret_key(armor("PGP PRIVATE KEY BLOCK", input));
        check(test::key_problem(key));
        if (key) {
            (void)unlock_secret(key->key.primary, "");
            for (const auto& sub : key->key.subkeys)
                (void)unlock_secret(sub.key, "");
        }
        break;
    }
    case 2: {
        auto got = decrypt_message(fixed().pair.secret_armored, "", seal(input),
                                   fixed().pair.public_armored);
        if (!got && !got.error().detail().starts_with("内容提取: "))
            std::abort(); // only the content may be refused here
        check(test::decrypted_problem(got));
        break;
    }
    case 3: {
        auto text = as_text(input);
        if (auto block = extract_pgp_message(text)) {
            // The block is a piece of the text, from its begin marker to an end marker.
            if (text.find(*block) == std::string_view::npos ||
                !block->starts_with("-----BEGIN PGP MESSAGE") ||
                !block->ends_with("-----END PGP MESSAGE-----"))
                check("extract_pgp_message gave no block of the text");
        }
        check(test::decrypted_problem(
            decrypt_message(fixed().pair.secret_armored, "", text, fixed().pair.public_armored)));
        break;
    }
    }
    return 0;
}
