#!/usr/bin/python3
"""Writes the built-in trust anchors as a C++ source file.

Input: the Mozilla root certificates as shipped by Debian's ca-certificates
(one PEM file per root). Only that directory is read, never the merged system
bundle, which also holds certificates a machine's administrator added.
Each certificate is kept whole in DER form, so its subject, public key and any
name constraints reach the verifier unchanged.
"""
import base64
import pathlib
import re
import sys

def main():
    src_dir, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    anchors = []
    for path in sorted(src_dir.glob("*.crt")):
        text = path.read_text(encoding="ascii")
        for m in re.finditer(r"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", text, re.S):
            der = base64.b64decode("".join(m.group(1).split()), validate=True)
            anchors.append((path.stem, der))
    if not anchors:
        sys.exit(f"no certificates found in {src_dir}")
    lines = ["// Generated from the Mozilla root certificates at build time. Do not edit.",
             '#include "protocol/trust_anchors.hpp"', "", "namespace orvan::protocol {", "namespace {"]
    for i, (_, der) in enumerate(anchors):
        lines.append(f"const unsigned char anchor_{i}[] = {{")
        for j in range(0, len(der), 20):
            lines.append("    " + ", ".join(str(b) for b in der[j:j + 20]) + ",")
        lines.append("};")
    lines.append("const BuiltinAnchor anchors[] = {")
    for i, (name, der) in enumerate(anchors):
        # File names may hold non-ASCII letters; keep the source ASCII.
        escaped = "".join(c if c.isascii() and c.isalnum() or c in "_-.," else "_" for c in name)
        lines.append(f'    {{"{escaped}", {{anchor_{i}, {len(der)}}}}},')
    lines += ["};", "} // namespace", "",
              "std::span<const BuiltinAnchor> builtin_trust_anchors() { return anchors; }", "",
              "} // namespace orvan::protocol", ""]
    tmp = out.with_suffix(".tmp")
    tmp.write_text("\n".join(lines), encoding="ascii")
    tmp.replace(out)

main()
