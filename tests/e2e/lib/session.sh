#!/usr/bin/env bash
# One file of tests/e2e/run, inside the file's own session bus: a fresh
# unlocked keyring for the credential store, then the file.
# Usage: session.sh test|script <file>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
echo -n zelvorn-e2e-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null
if [[ $1 == script ]]; then exec node "$2"; fi
# The reporter node picks by itself (spec on a terminal, TAP otherwise), and
# beside it one that keeps where the file is, for a file that runs out of time.
[[ -t 1 ]] && shown=spec || shown=tap
exec node --test --test-concurrency=1 \
  --test-reporter="$shown" --test-reporter-destination=stdout \
  --test-reporter="$here/progress.mjs" --test-reporter-destination=stdout "$2"
