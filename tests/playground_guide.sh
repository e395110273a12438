#!/usr/bin/env bash
# Opens scripts/playground in a tmux pane, as a person would, and types
# every command of the guide it prints, in the order printed: each must
# succeed, and each one the guide calls a mistake must be refused (exit 1).
# Usage: playground_guide.sh BUILD_DIR. Exit 77: tmux or umockdev missing.
set -uo pipefail
build=$1
root=$(cd "$(dirname "$0")/.." && pwd)
for tool in tmux umockdev-wrapper; do
  command -v $tool >/dev/null || { echo "no $tool on this machine"; exit 77; }
done

tmux="tmux -L updater-guide-$$"
$tmux kill-server 2>/dev/null
trap '$tmux kill-server 2>/dev/null' EXIT
$tmux new-session -d -s guide -x 250 -y 50 \
  "cd '$root' && UPDATER_BUILD_DIR='$build' bash scripts/playground"
$tmux set-option -t guide history-limit 100000 >/dev/null

screen() { $tmux capture-pane -p -t guide -S -100000; }
# Waits until the pane shows PATTERN (an extended regular expression) at
# least COUNT times, within a deadline of SECONDS.
await() {
  local pattern=$1 count=$2 end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do
    [ "$(screen | grep -cE "$pattern")" -ge "$count" ] && return 0
    sleep 0.2
  done
  return 1
}

if ! await '^\(playground\) ' 1 120; then
  echo "the playground did not open its shell:"; screen; exit 1
fi

# The guide's commands: "    updater ...", "    imx-board ...", the
# station's "    station-..." and "    bus ..." up to the comment after two
# blanks (several separated by "; "), and the mistakes.
guide=$(screen)
mapfile -t expected < <(
  printf '%s\n' "$guide" |
    sed -n 's/^    \(\(updater\|imx-board\|station-[a-z]*\|bus\)\( .*\)\{0,1\}\)$/\1/p' |
    sed 's/   *[^ ].*$//' |
    sed 's/; /\n/g' | sed 's/^/0 /'
  printf '%s\n' "$guide" | sed -n 's/^  Mistakes are refused: *//p' | sed 's/; */\n/g' |
    sed '/^$/d' | sed 's/^/1 /')
if [ ${#expected[@]} -lt 10 ]; then
  echo "the guide lists only ${#expected[@]} commands:"; printf '%s\n' "$guide"; exit 1
fi

failed=0
n=0
for entry in "${expected[@]}"; do
  want=${entry%% *}
  line=${entry#* }
  n=$((n + 1))
  $tmux send-keys -t guide -l "$line; echo \"GUIDE-STATUS-$n=\$?\""
  $tmux send-keys -t guide Enter
  if ! await "^GUIDE-STATUS-$n=" 1 180; then
    echo "no end within 180 s: $line"; failed=$((failed + 1)); break
  fi
  got=$(screen | sed -n "s/^GUIDE-STATUS-$n=//p" | tail -n 1)
  if [ "$got" = "$want" ]; then
    echo "ok   ($got) $line"
  else
    echo "FAIL (exit $got, the guide means $want) $line"; failed=$((failed + 1))
  fi
done

$tmux send-keys -t guide "exit" Enter
if [ $failed -ne 0 ]; then
  echo "--- the pane:"; screen
fi
echo "$((n - failed)) passed, $failed failed"
[ $failed -eq 0 ]
