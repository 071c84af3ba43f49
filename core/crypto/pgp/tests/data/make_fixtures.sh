#!/usr/bin/env bash
# Makes the key and message fixtures of third-party certifications,
# revocations and expiry in this folder: the GnuPG ones here, in a temporary
# home, and the openpgp.js ones through tests/node/make_pgp_fixtures.mjs.
# Every run makes new keys; commit the outputs together.
#
#   gpg_carl_{public,secret}.asc  Carl's key, its user ID also certified by Tom
#   gpg_carl_signed.asc           signed by Carl, encrypted to Carl
#   gpg_rex_public.asc            Rex's key, revoked after signing the message below
#   gpg_rex_signed.asc            signed by Rex while his key was good, encrypted to Carl
#   gpg_sid_public.asc            Sid's key: its signing subkey revoked after signing below
#   gpg_sid_signed.asc            signed by Sid's signing subkey, encrypted to Carl
#   gpg_sue_public.asc            Sue's key: its one encryption subkey revoked
#   gpg_eve_public.asc            Eve's key: its one encryption subkey expired in 2020
#   gpg_ida_public.asc            Ida's key: the primary key expired in 2020
#   node_*.asc                    the same cases (bar Sid) made by openpgp.js
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../../.." && pwd)
home=$(mktemp -d)
export GNUPGHOME=$home
trap 'gpgconf --kill gpg-agent 2>/dev/null || true; rm -rf "$home"' EXIT

g() { gpg --batch --no-tty --pinentry-mode loopback --passphrase '' "$@"; }
fpr() { g --with-colons --list-keys "$1" | awk -F: '$1 == "fpr" { print $10; exit }'; }
# The fingerprint of the subkey of $1 usable for $2 (e for encryption, s for signing).
sub_fpr() {
    g --with-colons --list-keys "$1" |
        awk -F: -v use="$2" '$1 == "sub" { pick = index($12, use) > 0 } $1 == "fpr" && pick { print $10; exit }'
}
# Revokes subkey number $2 of key $1 (reason 0: none given).
revoke_subkey() {
    printf 'key %s\nrevkey\ny\n0\n\ny\nsave\n' "$2" |
        g --command-fd 0 --status-fd 2 --edit-key "$1" >/dev/null 2>&1
}
message() { # recipient signer text
    printf '%s\n' "$3" | g --armor --trust-model always --recipient "$1" --local-user "$2" \
        --sign --encrypt
}

g --quick-gen-key '<tom@example.org>' ed25519 cert,sign never
g --quick-gen-key '<carl@example.org>' ed25519 cert,sign never
g --quick-add-key "$(fpr carl@example.org)" cv25519 encr never
g --default-key tom@example.org --quick-sign-key "$(fpr carl@example.org)"
g --armor --export carl@example.org >"$here/gpg_carl_public.asc"
g --armor --export-secret-keys carl@example.org >"$here/gpg_carl_secret.asc"
message carl@example.org carl@example.org 'Hello from GnuPG, signed by Carl' \
    >"$here/gpg_carl_signed.asc"

g --quick-gen-key '<rex@example.org>' ed25519 cert,sign never
g --quick-add-key "$(fpr rex@example.org)" cv25519 encr never
message carl@example.org rex@example.org 'Signed by Rex before he revoked his key' \
    >"$here/gpg_rex_signed.asc"
rev="$GNUPGHOME/openpgp-revocs.d/$(fpr rex@example.org).rev"
sed 's/^:-----BEGIN/-----BEGIN/' "$rev" | g --import
g --armor --export rex@example.org >"$here/gpg_rex_public.asc"

g --quick-gen-key '<sid@example.org>' ed25519 cert never
g --quick-add-key "$(fpr sid@example.org)" ed25519 sign never
g --quick-add-key "$(fpr sid@example.org)" cv25519 encr never
message carl@example.org "$(sub_fpr sid@example.org s)!" 'Signed by the subkey Sid revoked later' \
    >"$here/gpg_sid_signed.asc"
revoke_subkey sid@example.org 1
g --armor --export sid@example.org >"$here/gpg_sid_public.asc"

g --quick-gen-key '<sue@example.org>' ed25519 cert,sign never
g --quick-add-key "$(fpr sue@example.org)" cv25519 encr never
revoke_subkey sue@example.org 1
g --armor --export sue@example.org >"$here/gpg_sue_public.asc"

g --faked-system-time 20200101T000000 --quick-gen-key '<eve@example.org>' ed25519 cert,sign never
g --faked-system-time 20200101T000000 --quick-add-key "$(fpr eve@example.org)" cv25519 encr 1d
g --armor --export eve@example.org >"$here/gpg_eve_public.asc"

g --faked-system-time 20200101T000000 --quick-gen-key '<ida@example.org>' ed25519 cert,sign 1d
g --faked-system-time 20200101T000000 --quick-add-key "$(fpr ida@example.org)" cv25519 encr never
g --armor --export ida@example.org >"$here/gpg_ida_public.asc"

node "$root/tests/node/make_pgp_fixtures.mjs" "$here"
