#!/usr/bin/env bash
# Prepares the Windows cross-build: the MinGW-w64 compiler, Wine to run its
# programs, and the Debian source packages of SQLite and pugixml of the same
# release the Linux build links, unpacked under third_party/ (ignored by git).
# Idempotent, and quick when everything is already present.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
. scripts/packages.sh

install_packages g++-mingw-w64-x86-64-posix wine wine64 tcl dpkg-dev

# The source entry copies the machine's own binary entries (URIs, suites,
# components, keyring), so the sources come from wherever its packages do.
deb_src_list=/etc/apt/sources.list.d/version-changelog-src.sources
if [ ! -f "$deb_src_list" ]; then
  entries=$(
    {
      for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && [ "$f" != "$deb_src_list" ] && cat "$f" && echo
      done
      true
    } | awk '
      BEGIN { RS = ""; FS = "\n" }
      {
        deb = 0; out = ""
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^#/) continue
          if (line ~ /^Types:/) { if (line ~ /[ \t]deb([ \t]|$)/) deb = 1; line = "Types: deb-src" }
          out = out line "\n"
        }
        if (deb) printf "%s\n", out
      }'
    if [ -f /etc/apt/sources.list ]; then
      grep -E '^deb[[:space:]]' /etc/apt/sources.list | while read -r _ rest; do
        set -- $rest
        opts=""
        if [[ "$1" == \[* ]]; then opts="$1"; shift; fi
        uri=$1; suite=$2; shift 2
        printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n\n' "$uri" "$suite" "$*"
      done
    fi
  )
  if [ -z "$entries" ]; then
    echo "setup-windows: no Debian binary source entry to derive a source entry from" >&2
    exit 1
  fi
  printf '%s\n' "$entries" | $sudo tee "$deb_src_list" >/dev/null
  $sudo apt-get update -qq
  echo "setup-windows: added the source entry $deb_src_list (for apt-get source);" \
    "remove it with: ${sudo:+sudo }rm $deb_src_list && ${sudo:+sudo }apt-get update" >&2
fi

# Same version as the installed -dev package, so both builds test one SQLite.
fetch_source() { # SOURCE_PACKAGE DEV_PACKAGE
  local version
  version=$(dpkg-query -W -f='${Version}' "$2")
  local dir=third_party/$1-$version
  if [ -d "$dir" ]; then return; fi
  mkdir -p third_party/download
  (cd third_party/download && apt-get source -qq "$1=$version" >/dev/null)
  local unpacked
  unpacked=$(find third_party/download -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1)
  mv "$unpacked" "$dir"
  rm -rf third_party/download
}
fetch_source sqlite3 libsqlite3-dev
fetch_source pugixml libpugixml-dev

# SQLite's source tree makes its one-file amalgamation with tclsh.
# (third_party/ with its slash: it may be a link to another checkout's.)
sqlite_dir=$(find third_party/ -mindepth 1 -maxdepth 1 -type d -name 'sqlite3-*' | head -n1)
if [ -z "$sqlite_dir" ]; then
  echo "setup-windows: no third_party/sqlite3-* after fetching the sources" >&2
  exit 1
fi
if [ ! -f "$sqlite_dir/amalgamation/sqlite3.c" ]; then
  mkdir -p "$sqlite_dir/amalgamation"
  (cd "$sqlite_dir/amalgamation" && ../configure --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null)
fi
