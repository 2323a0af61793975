#!/usr/bin/env python3
"""Draws the program icon with ImageMagick and packs the icon set:
32x32.png, 128x128.png, 128x128@2x.png, icon.icns and icon.ico (six PNG
images of 32, 16, 24, 48, 64 and 256 pixels, 32 bits each, in that order)."""
import pathlib
import struct
import subprocess
import tempfile

CONVERT = "/usr/bin/convert"
HERE = pathlib.Path(__file__).resolve().parent


def draw(master: pathlib.Path) -> None:
    subprocess.run([CONVERT, "-size", "512x512", "xc:none",
                    "-fill", "#1f6feb", "-draw", "roundrectangle 16,16 495,495 96,96",
                    "-stroke", "white", "-strokewidth", "56", "-fill", "none",
                    "-draw", "polyline 136,150 376,150 136,362 376,362",
                    "-stroke", "#7ee787", "-strokewidth", "20", "-draw", "line 120,430 392,430",
                    f"PNG32:{master}"], check=True)


def png(master: pathlib.Path, size: int, tmp: pathlib.Path) -> bytes:
    out = tmp / f"{size}.png"
    subprocess.run([CONVERT, str(master), "-resize", f"{size}x{size}", f"PNG32:{out}"], check=True)
    return out.read_bytes()


def ico(images: list[tuple[int, bytes]]) -> bytes:
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size == 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(blobs))
        blobs += data
    return head + entries + blobs


def icns(images: list[tuple[bytes, bytes]]) -> bytes:
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main() -> None:
    with tempfile.TemporaryDirectory() as t:
        tmp = pathlib.Path(t)
        master = tmp / "master.png"
        draw(master)
        sizes = {s: png(master, s, tmp) for s in (16, 24, 32, 48, 64, 128, 256, 512)}
        (HERE / "32x32.png").write_bytes(sizes[32])
        (HERE / "128x128.png").write_bytes(sizes[128])
        (HERE / "128x128@2x.png").write_bytes(sizes[256])
        (HERE / "icon.ico").write_bytes(ico([(s, sizes[s]) for s in (32, 16, 24, 48, 64, 256)]))
        (HERE / "icon.icns").write_bytes(icns([(b"icp4", sizes[16]), (b"icp5", sizes[32]),
                                               (b"icp6", sizes[64]), (b"ic07", sizes[128]),
                                               (b"ic08", sizes[256]), (b"ic09", sizes[512])]))


if __name__ == "__main__":
    main()
