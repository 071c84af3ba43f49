// Makes the openpgp.js key and message fixtures of core/crypto/pgp/tests/data
// (run by core/crypto/pgp/tests/data/make_fixtures.sh, which also makes the
// GnuPG ones). Writes into the folder named on the command line:
//
//   node_carl_{public,secret}.asc  Carl's key, its user ID also certified by Tom
//   node_carl_signed.asc           signed by Carl, encrypted to Carl
//   node_rex_public.asc            Rex's key, revoked after signing the message below
//   node_rex_signed.asc            signed by Rex while his key was good, encrypted to Carl
//   node_sue_public.asc            Sue's key: its one encryption subkey revoked
//   node_eve_public.asc            Eve's key: its one encryption subkey expired in 2020
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import * as openpgp from 'openpgp';

const out = process.argv[2];
const save = (name, text) => writeFileSync(join(out, name), text);

async function generate(email, extra = {}) {
    const { privateKey } = await openpgp.generateKey({
        type: 'curve25519',
        userIDs: [{ email }],
        format: 'object',
        ...extra,
    });
    return privateKey;
}

async function signedTo(recipient, signer, text) {
    return openpgp.encrypt({
        message: await openpgp.createMessage({ text }),
        encryptionKeys: recipient.toPublic(),
        signingKeys: signer,
    });
}

const tom = await generate('tom@example.org');
let carl = await generate('carl@example.org');
carl = await carl.signAllUsers([tom]);
save('node_carl_public.asc', carl.toPublic().armor());
save('node_carl_secret.asc', carl.armor());
save('node_carl_signed.asc', await signedTo(carl, carl, 'Hello from openpgp.js, signed by Carl\n'));

let rex = await generate('rex@example.org');
save('node_rex_signed.asc', await signedTo(carl, rex, 'Signed by Rex before he revoked his key\n'));
rex = await rex.revoke({ flag: openpgp.enums.reasonForRevocation.keyCompromised });
save('node_rex_public.asc', rex.toPublic().armor());

const sue = await generate('sue@example.org');
const revoked = await sue.subkeys[0].revoke(sue.keyPacket);
sue.subkeys[0].revocationSignatures.push(...revoked.revocationSignatures);
save('node_sue_public.asc', sue.toPublic().armor());

// Made in 2020 with a subkey good for one day.
const eve = await generate('eve@example.org', {
    date: new Date('2020-01-01T00:00:00Z'),
    subkeys: [{ keyExpirationTime: 86400 }],
});
save('node_eve_public.asc', eve.toPublic().armor());
