#!/usr/bin/env bash
# Compiles the resource script and checks what the program file would carry:
# the version block, the six icon images in their order, the manifest.
set -euo pipefail
windres=$1 out=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
cd "$here"
"$windres" --preprocessor=cpp --preprocessor-arg=-P -i zelvorn.rc -O coff -o "$out/zelvorn.res.o"
"$windres" --preprocessor=cpp --preprocessor-arg=-P -i zelvorn.rc -O rc -o "$out/zelvorn.decompiled.rc"
"$windres" -i "$out/zelvorn.res.o" -O rc -o "$out/from_object.rc"
rc=$out/from_object.rc
fail() { echo "windows resources: $*" >&2; exit 1; }
[[ $(grep -c 'RT_ICON' "$rc") -eq 6 ]] || fail "expected six icon images"
grep -q 'RT_GROUP_ICON' "$rc" || fail "no icon group"
grep -q 'FILEVERSION 2, 0, 0, 0' "$rc" || fail "file version is not 2.0.0.0"
grep -q 'PRODUCTVERSION 2, 0, 0, 0' "$rc" || fail "product version is not 2.0.0.0"
for kv in 'CompanyName", "dravenko' 'ProductName", "Zelvorn' 'FileDescription", "Zelvorn'; do
  grep -qF "$kv" "$rc" || fail "missing $kv"
done
grep -q 'RT_MANIFEST' "$rc" || fail "no manifest"
grep -q 'Microsoft.Windows.Common-Controls" version="6.0.0.0"' zelvorn.manifest || fail "manifest lacks common controls 6"
# The group lists the images in the order 32, 16, 24, 48, 64, 256.
python3 - "$here/../icons/icon.ico" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
_, kind, n = struct.unpack_from("<HHH", d)
sizes = [(struct.unpack_from("<B", d, 6 + 16 * i)[0] or 256) for i in range(n)]
bpp = [struct.unpack_from("<H", d, 6 + 16 * i + 6)[0] for i in range(n)]
pngs = [d[struct.unpack_from("<I", d, 6 + 16 * i + 12)[0]:][:8] == b"\x89PNG\r\n\x1a\n" for i in range(n)]
assert kind == 1 and sizes == [32, 16, 24, 48, 64, 256], sizes
assert bpp == [32] * 6 and all(pngs), (bpp, pngs)
PY
echo "windows resources: ok"
