#!/bin/sh
# Builds the fuzz target for posted bridge messages and command arguments
# with libFuzzer (clang), outside the CMake build.
# Usage: fuzz/build_args_fuzz.sh [output dir]
# Run:  <out>/fuzz_command_args -max_total_time=60 <out>/corpus-args
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src="$here/../src"
out=${1:-/tmp/zelvorn-fuzz}
mkdir -p "$out/corpus-args"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" \
  "$here/fuzz_command_args.cpp" "$src/framework/bridge_message.cpp" "$src/framework/json_read.cpp" "$src/lib/records.cpp" \
  -lboost_json -o "$out/fuzz_command_args"
printf '{"cmd":"read_modbus","args":{"connection":{"mode":"rtu","serial":["COM3",9600,8,1,"None",1000],"tcp":{"host":"127.0.0.1","port":502,"timeout_ms":1000}},"config":[1,3,0,10,1000]}}' > "$out/corpus-args/read"
printf '{"cmd":"write_modbus","args":{"request":{"slave_id":1,"function_code":16,"address":0,"values":[1,65535]}}}' > "$out/corpus-args/write"
printf '{"cmd":"scan_lan_hosts","args":{"ports":[80,443],"startHost":1,"onEvent":{"__channel__":3}}}' > "$out/corpus-args/scan"
echo "$out/fuzz_command_args"
