#!/bin/sh
# Builds the master's answer-parsing fuzz target with libFuzzer (clang),
# outside the CMake build. Usage: fuzz/fuzz_modbus_build.sh [output dir]
# Run:  <out>/fuzz_modbus_answers -max_total_time=60 <out>/corpus-answers
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src="$here/../src"
out=${1:-/tmp/zelvorn-fuzz}
mkdir -p "$out/corpus-answers"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" "$here/fuzz_modbus_answers.cpp" "$src/modbus/pdu.cpp" -o "$out/fuzz_modbus_answers"
# Seeds: a register answer over TCP (also read as RTU bytes), a coil answer, an exception.
printf '\002\002\000\004\000\001\000\000\000\007\001\003\004\000\001\000\002' > "$out/corpus-answers/tcp-regs"
printf '\000\012\000\005\001\001\002\001\002\000\000' > "$out/corpus-answers/rtu-coils"
printf '\002\001\000\003\001\203\002\300\361' > "$out/corpus-answers/rtu-exception"
echo "$out/fuzz_modbus_answers"
