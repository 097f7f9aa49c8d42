#!/usr/bin/env bash
# Sets up, builds, and runs the main job on the built-in simulated bench.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tamsel_cli pgmfile
exec build/release/bin/tamsel run examples/demo.chain "$@"
