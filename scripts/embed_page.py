#!/usr/bin/env python3
"""Compresses every file of the page build with brotli, one stream per file,
and writes them as byte arrays into a C++ source the program is linked with."""
import argparse
import pathlib
import subprocess

MIME = {
    ".html": "text/html",
    ".js": "text/javascript",
    ".mjs": "text/javascript",
    ".css": "text/css",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".ico": "image/x-icon",
    ".json": "application/json",
    ".woff2": "font/woff2",
}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--brotli", required=True)
    ap.add_argument("--dist", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    dist = pathlib.Path(a.dist)
    files = sorted(p for p in dist.rglob("*") if p.is_file())
    out = [
        "// Generated from the page build; do not edit.",
        '#include "framework/stored_page.hpp"',
        "namespace zelvorn::framework {",
        "namespace {",
    ]
    entries = []
    for i, f in enumerate(files):
        raw = f.read_bytes()
        packed = subprocess.run([a.brotli, "-c", "-q", "11", str(f)], check=True,
                                stdout=subprocess.PIPE).stdout
        body = ",".join(str(b) for b in packed)
        out.append(f"const unsigned char file{i}[] = {{{body}}};")
        path = "/" + f.relative_to(dist).as_posix()
        mime = MIME.get(f.suffix.lower(), "application/octet-stream")
        entries.append(f'{{"{path}", "{mime}", file{i}, {len(packed)}, {len(raw)}}}')
    out.append("const StoredFile kFiles[] = {" + ",\n".join(entries) + "};")
    out.append("}  // namespace")
    out.append("std::span<const StoredFile> stored_page_files() { return kFiles; }")
    out.append("}  // namespace zelvorn::framework")
    pathlib.Path(a.out).parent.mkdir(parents=True, exist_ok=True)
    pathlib.Path(a.out).write_text("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
