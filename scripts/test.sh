#!/usr/bin/env bash
# Sets up, builds and runs all the project's tests (ctest) from the repo root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --workflow --preset default
