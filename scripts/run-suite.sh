#!/usr/bin/env bash
# Sets up, builds, and runs the suite against the kiv built here, from the
# repo root. Arguments go to the suite (filters, --format, --junit ...).
# Set-up and build output goes to stderr: stdout is the suite's report alone,
# so that `--format json` can be piped into a tool.
set -euo pipefail
cd "$(dirname "$0")/.."
{
  bash scripts/setup.sh
  cmake --preset default >/dev/null
  cmake --build --preset default --target version_changelog kiv
} >&2
exec build/bin/version_changelog "$@"
