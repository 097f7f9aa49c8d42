#!/usr/bin/env bash
# Sets up, builds, and runs the main job on the built-in simulated bench.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
if [ -x build/release/bin/tamsel ]; then
  exec build/release/bin/tamsel run examples/demo.chain "$@"
fi
# Until the host program stands, the quickest end-to-end check of the bench stands in for it.
ctest --test-dir build/release --output-on-failure -L smoke
