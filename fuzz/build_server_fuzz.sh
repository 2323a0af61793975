#!/bin/sh
# Builds the simulator's framing fuzz target with libFuzzer (clang), outside
# the CMake build. Usage: fuzz/build_server_fuzz.sh [output dir]
# Run:  <out>/fuzz_server_frames -max_len=70000 -max_total_time=300 <out>/corpus
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src="$here/../src"
out=${1:-/tmp/zelvorn-fuzz}
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" \
  "$here/fuzz_server_frames.cpp" \
  "$src/modbus_server/framing.cpp" "$src/modbus_server/request.cpp" "$src/modbus_server/register_tables.cpp" \
  -o "$out/fuzz_server_frames"
# Seeds: a read, each write, a bad header.
printf '\007\000\001\000\000\000\006\001\003\000\000\000\002' > "$out/corpus/read"
printf '\003\000\002\000\000\000\010\001\017\000\000\000\012\002\377\001' > "$out/corpus/coils"
printf '\005\000\003\000\000\000\013\001\020\000\020\000\002\004\022\064\126\170' > "$out/corpus/regs"
printf '\001\000\004\000\000\000\006\001\005\000\001\377\000\000\005\000\000\000\006\001\006\000\002\000\011' > "$out/corpus/single"
printf '\002\000\006\000\000\000\001\001' > "$out/corpus/close"
echo "$out/fuzz_server_frames"
