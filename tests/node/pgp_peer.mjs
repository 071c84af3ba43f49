// An independent OpenPGP peer for the C++ tests. It reads one JSON request
// from the file named on the command line and prints one JSON answer.
//
//   {"op":"generate", "email":..., "passphrase":..., "v6":bool}
//   {"op":"inspect", "publicKey":...}
//   {"op":"decrypt", "secretKey":..., "passphrase":..., "message":..., "signerKey":...}
//   {"op":"encrypt", "recipientKey":..., "text":..., "signingKey":..., "compress":bool}
import { readFileSync } from 'node:fs';
import * as openpgp from 'openpgp';

const req = JSON.parse(readFileSync(process.argv[2], 'utf8'));

async function secretKey(armored, passphrase) {
    const key = await openpgp.readPrivateKey({ armoredKey: armored });
    return key.isDecrypted() ? key : openpgp.decryptKey({ privateKey: key, passphrase });
}

async function run() {
    switch (req.op) {
    case 'generate': {
        const { publicKey, privateKey } = await openpgp.generateKey({
            type: 'curve25519',
            userIDs: [{ email: req.email }],
            passphrase: req.passphrase || undefined,
            format: 'armored',
            config: { v6Keys: !!req.v6 },
        });
        const key = await openpgp.readKey({ armoredKey: publicKey });
        return { publicKey, privateKey, fingerprint: key.getFingerprint() };
    }
    case 'inspect': {
        const key = await openpgp.readKey({ armoredKey: req.publicKey });
        const user = await key.getPrimaryUser();
        const enc = await key.getEncryptionKey();
        const sign = await key.getSigningKey();
        return {
            fingerprint: key.getFingerprint(),
            userId: user.user.userID.userID,
            primaryAlgorithm: key.keyPacket.algorithm,
            encryptionKeyId: enc.getKeyID().toHex(),
            encryptionAlgorithm: enc.keyPacket.algorithm,
            signingIsPrimary: sign === key,
            subkeys: key.subkeys.length,
        };
    }
    case 'decrypt': {
        const message = await openpgp.readMessage({ armoredMessage: req.message });
        const opts = { message, decryptionKeys: await secretKey(req.secretKey, req.passphrase) };
        if (req.signerKey)
            opts.verificationKeys = await openpgp.readKey({ armoredKey: req.signerKey });
        const { data, signatures } = await openpgp.decrypt(opts);
        let verified = null;
        if (signatures.length) {
            try {
                await signatures[0].verified;
                verified = true;
            } catch (e) {
                verified = false;
            }
        }
        const signer = signatures.length ? signatures[0].keyID.toHex() : null;
        return { data, signatures: signatures.length, verified, signer };
    }
    case 'encrypt': {
        const opts = {
            message: await openpgp.createMessage({ text: req.text }),
            encryptionKeys: await openpgp.readKey({ armoredKey: req.recipientKey }),
        };
        if (req.signingKey)
            opts.signingKeys = await secretKey(req.signingKey, req.passphrase || '');
        if (req.compress)
            opts.config = { preferredCompressionAlgorithm: openpgp.enums.compression.zlib };
        return { message: await openpgp.encrypt(opts) };
    }
    default:
        throw new Error('unknown op ' + req.op);
    }
}

run().then(
    (answer) => process.stdout.write(JSON.stringify({ ok: true, ...answer })),
    (err) => process.stdout.write(JSON.stringify({ ok: false, error: String(err && err.message || err) })));
