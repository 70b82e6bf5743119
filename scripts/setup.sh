#!/usr/bin/env bash
# Installs the Debian packages that building and testing this project needs.
# Idempotent, and quick when everything is already present.
# With --clang, also the Clang compilers CI builds with besides GCC 12:
# Debian's clang++ (clang 14) and clang++-19, both on g++'s libstdc++.
set -euo pipefail
. "$(dirname "$0")/packages.sh"

compilers=()
case "${1:-}" in
  "") ;;
  --clang) compilers=(clang clang-19) ;;
  *)
    echo "usage: scripts/setup.sh [--clang]" >&2
    exit 2
    ;;
esac

install_packages \
  cmake ninja-build g++ pkg-config \
  libsqlite3-dev nlohmann-json3-dev libfmt-dev libcli11-dev \
  libpugixml-dev hyperfine \
  strace e2fsprogs "${compilers[@]}"
