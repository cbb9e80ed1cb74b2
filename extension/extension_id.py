"""Writes the C++ header that names the packaged extension's id.

Chromium derives an unpacked extension's id from the "key" of its
manifest: the SHA-256 of the DER public key, its first 32 hex digits
mapped 0-9a-f to a-p.

usage: extension_id.py MANIFEST OUTPUT_HEADER
"""
import base64
import hashlib
import json
import sys


def extension_id(manifest_path):
    with open(manifest_path, encoding="utf-8") as f:
        manifest = json.load(f)
    key = base64.b64decode(manifest["key"], validate=True)
    digest = hashlib.sha256(key).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


def main():
    manifest, output = sys.argv[1], sys.argv[2]
    text = (
        "// Generated from extension/package/manifest.json by extension/extension_id.py.\n"
        "#pragma once\n\n"
        "#include <string_view>\n\n"
        "namespace mivo::ws {\n"
        f'inline constexpr std::string_view kPackagedExtensionId = "{extension_id(manifest)}";\n'
        "}  // namespace mivo::ws\n"
    )
    try:
        with open(output, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
