#!/usr/bin/env bash
# Installs the Debian packages that building and testing this project needs.
# Idempotent, and quick when everything is already present.
set -euo pipefail
. "$(dirname "$0")/packages.sh"

install_packages \
  cmake ninja-build g++ pkg-config \
  libsqlite3-dev nlohmann-json3-dev libfmt-dev libcli11-dev \
  libpugixml-dev hyperfine \
  strace e2fsprogs
