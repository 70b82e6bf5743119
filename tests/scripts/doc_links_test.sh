#!/usr/bin/env bash
# Every relative link in the repository's documentation resolves: the path
# it names exists, and its #anchor is a heading of the Markdown file it
# names (anchors as GitHub makes them: the heading's text in lower case,
# punctuation dropped, each space a hyphen, a repeated heading numbered -1,
# -2 ...). Links with a scheme (https:, mailto:) are not followed. Headings
# and links inside fenced code blocks and code spans do not count.
# Usage: doc_links_test.sh ROOT         README.md, ARCHITECTURE.md, docs/*.md
#                                       and bench/*.md under ROOT
#        doc_links_test.sh --self-test  a fixture's broken links, and only
#                                       those, are found
set -euo pipefail
export LC_ALL=C

fail() { echo "doc_links_test: $*" >&2; exit 1; }

# FILE's headings as anchors, one a line, then its links as
# "LINK<TAB>LINE<TAB>TARGET".
scan() {
  awk '
    function anchor(text,    out, i, c, punct) {
      punct = "!\"#$%&'\''()*+,./:;<=>?@[\\]^`{|}~"
      out = ""
      for (i = 1; i <= length(text); i++) {
        c = substr(text, i, 1)
        if (index(punct, c) == 0) out = out c
      }
      out = tolower(out)
      gsub(/ /, "-", out)
      return out
    }
    /^[ \t]*(```|~~~)/ { fenced = !fenced; next }
    fenced { next }
    /^##?#?#?#?#? / {
      text = $0
      sub(/^#+ +/, "", text)
      sub(/ +#* *$/, "", text)
      name = anchor(text)
      seen[name]++
      if (seen[name] > 1) name = name "-" (seen[name] - 1)
      print "ANCHOR\t" name
    }
    {
      line = $0
      gsub(/`[^`]*`/, "", line)
      while (match(line, /\]\([^)]*\)/)) {
        target = substr(line, RSTART + 2, RLENGTH - 3)
        sub(/ +"[^"]*"$/, "", target)
        print "LINK\t" NR "\t" target
        line = substr(line, RSTART + RLENGTH)
      }
    }
  ' "$1"
}

# Prints each link of the files given that does not resolve, as
# "FILE:LINE: TARGET: why"; returns 1 when there was one.
check() {
  local broken=0 file kind line target path name
  declare -A anchors=()
  for file in "$@"; do
    while IFS=$'\t' read -r kind line target; do
      [ "$kind" = LINK ] || continue
      [[ "$target" =~ ^[A-Za-z][A-Za-z0-9+.-]*: ]] && continue
      path=${target%%#*}
      name=""
      [[ "$target" == *#* ]] && name=${target#*#}
      if [ -z "$path" ]; then
        path=$file
      else
        path="$(dirname "$file")/$path"
      fi
      if [ ! -e "$path" ]; then
        echo "$file:$line: $target: no such file"
        broken=1
        continue
      fi
      [ -n "$name" ] || continue
      if [[ "$path" != *.md ]]; then
        echo "$file:$line: $target: an anchor in a file that is not Markdown"
        broken=1
        continue
      fi
      if [ -z "${anchors[$path]+set}" ]; then
        anchors[$path]=" $(scan "$path" | awk -F'\t' '$1 == "ANCHOR" { printf "%s ", $2 }')"
      fi
      if [[ "${anchors[$path]}" != *" $name "* ]]; then
        echo "$file:$line: $target: no heading makes #$name"
        broken=1
      fi
    done < <(scan "$file")
  done
  return "$broken"
}

self_test() {
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  mkdir "$work/docs"
  cat >"$work/README.md" <<'EOF'
# Title

## Quick start
## Options and `--exact`: what they do
## Repeated
## Repeated

[fine](docs/guide.md) [fine](docs/guide.md#a-kivexe-from-linux) [fine](#quick-start)
[fine](#options-and---exact-what-they-do) [fine](#repeated-1) [fine](https://example.org/x#y)
[fine](docs/) `[ignored in code](missing.md)`
[missing file](docs/missing.md)
[missing anchor](docs/guide.md#absent)
[missing here](#repeated-2) [only in a code block](#not-a-heading)

```
[ignored in a fence](missing.md)
# not a heading
```
EOF
  cat >"$work/docs/guide.md" <<'EOF'
# Guide

## A kiv.exe from Linux

[back](../README.md#title) [broken back](../README.md#guide)
EOF
  local expected said
  expected="$work/README.md:11: docs/missing.md: no such file
$work/README.md:12: docs/guide.md#absent: no heading makes #absent
$work/README.md:13: #repeated-2: no heading makes #repeated-2
$work/README.md:13: #not-a-heading: no heading makes #not-a-heading
$work/docs/guide.md:5: ../README.md#guide: no heading makes #guide"
  if said="$(check "$work/README.md" "$work/docs/guide.md")"; then
    fail "the fixture's broken links were not found: $said"
  fi
  [ "$said" = "$expected" ] || fail "on the fixture, expected:
$expected
found:
$said"
  echo "the link check finds the fixture's five broken links and no others"
}

[ $# -eq 1 ] || fail "usage: doc_links_test.sh ROOT | --self-test"
if [ "$1" = --self-test ]; then
  self_test
  exit 0
fi
root=$1
files=()
for file in "$root/README.md" "$root/ARCHITECTURE.md" "$root"/docs/*.md "$root"/bench/*.md; do
  [ -f "$file" ] || fail "$file is missing"
  files+=("$file")
done
check "${files[@]}" || fail "the links above do not resolve"
echo "every relative link of ${#files[@]} documents resolves"
