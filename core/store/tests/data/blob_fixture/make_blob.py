#!/usr/bin/python3
"""Writes a blob file the way the program lays it out, without the program:
zstd (the command-line tool, level 3) for the frame, PyNaCl for
XChaCha20-Poly1305. The C++ tests read it back with the same key.

Run from this folder: /usr/bin/python3 make_blob.py
"""
import hashlib
import os
import subprocess

from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt

KEY = bytes(range(32))  # the tests' blob key
LABEL = b"orvan"  # associated data of every sealed value
ACCOUNT = 7

content = open("content.txt", "rb").read()
frame = subprocess.run(["zstd", "-3", "-c", "-q"], input=content, check=True,
                       stdout=subprocess.PIPE).stdout
nonce = os.urandom(24)
sealed = nonce + crypto_aead_xchacha20poly1305_ietf_encrypt(frame, LABEL, nonce, KEY)
h = hashlib.sha256(content).hexdigest()
ref = f"{ACCOUNT}/{h[0:2]}/{h[2:4]}/{h}.zst"
os.makedirs(os.path.join("root", os.path.dirname(ref)), exist_ok=True)
with open(os.path.join("root", ref), "wb") as f:
    f.write(b"ORVN1" + bytes([1]) + sealed)
with open("ref.txt", "w") as f:
    f.write(ref + "\n")
print(ref)
