#!/bin/sh
# Peak memory and report size of the suite under --repeat: a kiv that writes
# 1 MiB to stderr and exits 0 fails first_install_silent_writes_sentinel in
# every round. With failures past the first 3 of a case only counted, N=800
# should cost about what N=1 costs. Needs /usr/bin/time (GNU time).
set -eu
cd "$(dirname "$0")/.."
suite=${SUITE:-build/bin/version_changelog}  # SUITE: another build to compare
[ -x "$suite" ] || { echo "build $suite first" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/loud-kiv" <<'KIV'
#!/bin/sh
head -c 1048576 /dev/zero | tr '\0' x >&2
exit 0
KIV
chmod +x "$work/loud-kiv"
printf '%-6s %-24s %12s %14s %14s\n' N format "peak RSS KiB" "report bytes" "JUnit bytes"
for n in 1 800; do
  for format in pretty json; do
    rm -f "$work/r.xml"
    KIV_BIN="$work/loud-kiv" /usr/bin/time -f '%M' -o "$work/rss" "$suite" \
      --exact first_install_silent_writes_sentinel --repeat "$n" --test-threads 1 \
      --format "$format" --junit "$work/r.xml" >"$work/out" 2>/dev/null || true
    printf '%-6s %-24s %12s %14s %14s\n' "$n" "$format + --junit" "$(tail -1 "$work/rss")" \
      "$(wc -c <"$work/out")" "$(wc -c <"$work/r.xml")"
  done
done
