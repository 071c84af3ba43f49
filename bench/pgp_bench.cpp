// Times decryption and signature checking of one large signed and encrypted
// message against GnuPG on the same message, and prints both and the ratio.
//
//   pgp_bench [MiB] [runs]      (default: 10 MiB, 7 runs)
//
// GnuPG makes the keys and the message in a temporary home: an Ed25519 key
// with a Curve25519 encryption subkey, and a body of base64 lines such as a
// large attachment gives (GnuPG compresses it, as it does by default). Each
// side decrypts and verifies it `runs` times: `gpg --decrypt` as a user would
// run it (a new process reading the armored file), and decrypt_message from
// the armored file read into memory. The medians are compared.

#include "crypto/pgp/message.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace orvan;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "pgp_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::string data(fs::file_size(path), '\0');
    std::ifstream(path, std::ios::binary).read(data.data(), std::streamsize(data.size()));
    return data;
}

// Runs a shell command on paths this program made; its output is returned.
std::string run(const std::string& command, bool must_succeed = true) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        fail("cannot run: " + command);
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    if (must_succeed && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
        fail("failed: " + command + "\n" + out);
    return out;
}

// Lines of base64 over random bytes, 76 characters each.
std::string attachment_like(std::size_t size) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937_64 rng(17);
    std::string text;
    text.reserve(size);
    while (text.size() < size) {
        for (int i = 0; i < 76 && text.size() < size - 1; ++i)
            text += kAlphabet[rng() % 64];
        text += '\n';
    }
    return text;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const double mib = argc > 1 ? std::stod(argv[1]) : 10;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    if (run("command -v gpg", false).empty())
        fail("gpg is missing: run ./scripts/setup");

    std::string tmpl = (fs::temp_directory_path() / "orvan-pgp-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        fail("cannot make a temporary folder");
    const fs::path home = tmpl;
    const std::string gpg =
        "GNUPGHOME='" + home.string() + "' gpg --batch --no-tty --pinentry-mode loopback ";

    run(gpg + "--passphrase '' --quick-gen-key '<bench@example.org>' ed25519 cert,sign never 2>&1");
    auto fpr = run(gpg + "--with-colons --list-keys bench@example.org 2>/dev/null");
    auto at = fpr.find("\nfpr:::::::::");
    if (at == std::string::npos)
        fail("no fingerprint in gpg's key list");
    fpr = fpr.substr(at + 13, 40);
    run(gpg + "--passphrase '' --quick-add-key " + fpr + " cv25519 encr never 2>&1");
    const std::string public_key = run(gpg + "--armor --export bench@example.org");
    const std::string secret_key =
        run(gpg + "--passphrase '' --armor --export-secret-keys bench@example.org");

    const std::string text = attachment_like(std::size_t(mib * 1024 * 1024));
    const fs::path clear = home / "clear.txt";
    const fs::path message = home / "message.asc";
    std::ofstream(clear, std::ios::binary) << text;
    run(gpg +
        "--armor --trust-model always -r bench@example.org -u bench@example.org "
        "--sign --encrypt -o '" +
        message.string() + "' '" + clear.string() + "' 2>&1");
    std::printf("message: %.1f MiB of text, %.1f MiB armored\n", double(text.size()) / (1 << 20),
                double(fs::file_size(message)) / (1 << 20));

    // One run each before timing: gpg starts its agent, and both warm caches.
    const std::string gpg_decrypt = gpg + "--decrypt -o /dev/null '" + message.string() + "' 2>&1";
    auto gpg_says = run(gpg_decrypt);
    if (gpg_says.find("Good signature") == std::string::npos)
        fail("gpg did not verify the message:\n" + gpg_says);
    auto check = [&](const crypto::CryptoResult<crypto::DecryptedMessage>& got) {
        if (!got || got->signature_state != "verified" || got->plaintext != text)
            fail(got ? "decrypted text or signature state differ (" + got->signature_state + ")"
                     : got.error().text());
    };
    check(crypto::decrypt_message(secret_key, "", read_file(message), public_key));
    // Taken in turns, so that a load on the machine weighs on both alike.
    std::vector<double> gpg_ms, ours_ms;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        run(gpg_decrypt);
        gpg_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        t0 = Clock::now();
        auto got = crypto::decrypt_message(secret_key, "", read_file(message), public_key);
        ours_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        check(got);
    }
    run("GNUPGHOME='" + home.string() + "' gpgconf --kill gpg-agent 2>&1", false);
    fs::remove_all(home);

    const double g = median(gpg_ms), o = median(ours_ms);
    std::printf("gpg --decrypt:          median %8.1f ms, best %8.1f ms (%d runs)\n", g,
                *std::min_element(gpg_ms.begin(), gpg_ms.end()), runs);
    std::printf("decrypt_message:        median %8.1f ms, best %8.1f ms (%d runs)\n", o,
                *std::min_element(ours_ms.begin(), ours_ms.end()), runs);
    std::printf("ratio (ours / gpg):     %.2f\n", o / g);
    return 0;
}
