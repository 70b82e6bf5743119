#!/bin/sh
# Soaks the suite in signals from short-lived processes of kiv's run, which
# are often gone before the suite can look at them: each kiv below signals
# the suite from a child and exits, in every round of --repeat ROUNDS. A run
# that ends INTERRUPTED (exit 128 + N) took one for a stop from outside; the
# right outcome is exit 1, every round failed naming the signal.
#   bench/signal_soak.sh [RUNS [ROUNDS]]     default 20 runs of 5000 rounds each
set -eu
cd "$(dirname "$0")/.."
suite=${SUITE:-build/bin/version_changelog}  # SUITE: another build to compare
[ -x "$suite" ] || { echo "build $suite first" >&2; exit 2; }
runs=${1:-20}
rounds=${2:-5000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#!/bin/sh\n( kill -TERM $PPID )\n' >"$work/subshell-kill"
printf '#!/bin/sh\n/bin/kill -USR1 $PPID\n' >"$work/bin-kill"
# The inner subshell is orphaned (the suite adopts it on Linux) before it
# signals; kiv waits on a FIFO until it has.
cat >"$work/orphan-kill" <<'KIV'
#!/bin/sh
sent=$(mktemp -u "$TMPDIR/sent.XXXXXX") && mkfifo "$sent" || exit 125
( ( kill -HUP $PPID; : >"$sent" ) & )
read -r _ <"$sent"
rm -f "$sent"
KIV
chmod +x "$work"/*-kill
printf '%-14s %6s %8s %8s %10s\n' kiv runs rounds stopped seconds
for kiv in subshell-kill bin-kill orphan-kill; do
  stopped=0
  start=$(date +%s)
  run=0
  while [ "$run" -lt "$runs" ]; do
    status=0
    KIV_BIN="$work/$kiv" TMPDIR="$work" "$suite" --exact sentinel_equal_no_emit \
      --repeat "$rounds" --format terse >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -eq 1 ] || stopped=$((stopped + 1))
    run=$((run + 1))
  done
  printf '%-14s %6s %8s %8s %10s\n' "$kiv" "$runs" "$rounds" "$stopped" "$(($(date +%s) - start))"
done
