#!/usr/bin/env bash
# One window check under an Xvfb of its own: window_test.sh <check>. Needs WINDOW_CHECK and
# PLATTERHAND (set by CTest). Fails with a clear message when Xvfb cannot start.
set -uo pipefail
check=$1
if [ "$check" = probe ]; then
  work=$(dirname "$PROBE_SHOT")  # inside the Xvfb of a fit check, in its folder
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
# Everything the program finds on its own (settings, page storage) lives in the test's folder.
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
unset PLATTERHAND_CONFIG_DIR PLATTERHAND_CACHE_DIR
mkdir -p "$HOME"

fail() { echo "FAIL: $*"; exit 1; }

# Runs "$@" inside a fresh Xvfb of the given size; the command leaves a mark so a server that
# never came up is told apart from a failing check.
in_xvfb() {
  local size=$1
  shift
  command -v xvfb-run >/dev/null || fail "xvfb-run is not installed (scripts/install-deps)"
  rm -f "$work/started"
  xvfb-run -a -s "-screen 0 ${size}x24 -nolisten tcp" \
    bash -c 'touch "$0"; exec "$@"' "$work/started" "$@" >"$work/out" 2>"$work/err"
  local rc=$?
  if [ ! -e "$work/started" ]; then
    cat "$work/err"
    fail "Xvfb could not start"
  fi
  return $rc
}

# Starts the real program, waits for its window, prints "WxH+X+Y" and whether the screenshot
# shows more than one colour, then closes it.
fit_probe() {
  "$PLATTERHAND" &
  local pid=$! wid="" i
  for i in $(seq 1 100); do
    wid=$(xdotool search --onlyvisible --name '^Platterhand$' 2>/dev/null | head -1)
    [ -n "$wid" ] && break
    sleep 0.1
  done
  if [ -z "$wid" ]; then echo "no window"; kill "$pid"; wait "$pid"; return 1; fi
  xwininfo -id "$wid" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4}
    /Width:/{w=$2} /Height:/{h=$2} END{printf "geometry %sx%s+%s+%s\n", w, h, x, y}'
  # The page paints a moment after the window maps; a busy machine may take some seconds.
  local colours=1
  for i in $(seq 1 60); do
    import -window "$wid" "$PROBE_SHOT" 2>/dev/null
    colours=$(convert "$PROBE_SHOT" -format %k info: 2>/dev/null || echo 0)
    [ "${colours:-0}" -gt 1 ] && break
    sleep 0.25
  done
  echo "window colours $colours"
  # A terminating signal closes the window like the user would: the program ends cleanly.
  kill -TERM "$pid"
  wait "$pid"
  echo "exit $?"
  return 0
}

fit() {
  local screen=$1 want=$2
  export PROBE_SHOT=$work/shot.png
  in_xvfb "$screen" "$0" probe || { cat "$work/out" "$work/err"; fail "the window did not come up on a ${screen} screen"; }
  cat "$work/out"
  grep -qx "geometry $want" "$work/out" || fail "on a ${screen} screen the window should be $want"
  grep -qx "exit 0" "$work/out" || { cat "$work/err"; fail "the program did not end cleanly on SIGTERM"; }
  local colours
  colours=$(awk '/^window colours/{print $3}' "$work/out")
  [ "${colours:-0}" -gt 1 ] || fail "the window is blank (one colour)"
  # Kept for a look when the check runs by hand.
  cp "$PROBE_SHOT" "${TMPDIR:-/tmp}/platterhand-window-${screen}.png" 2>/dev/null || true
}

case $check in
  probe) fit_probe ;;
  startup)
    # Without a display, and with a configuration that cannot be read: nothing starts.
    env -u DISPLAY -u WAYLAND_DISPLAY "$PLATTERHAND" >"$work/out" 2>"$work/err"
    rc=$?
    [ $rc -eq 101 ] || fail "without a display the exit status is $rc, not 101"
    grep -q '^error while running Platterhand: ' "$work/err" || fail "without a display it said: $(cat "$work/err")"
    mkdir -p "$XDG_CONFIG_HOME/platterhand"
    printf 'format = "mp3"\n' >"$XDG_CONFIG_HOME/platterhand/config.toml"
    env -u DISPLAY "$PLATTERHAND" >"$work/out" 2>"$work/err"
    rc=$?
    [ $rc -eq 1 ] || fail "with an invalid config.toml the exit status is $rc, not 1"
    grep -q "^Platterhand can't start: " "$work/err" || fail "with an invalid config.toml it said: $(cat "$work/err")"
    echo "ok: $(cat "$work/err")"
    ;;
  fit-1366) fit 1366x768 "1280x682+43+43" ;;
  fit-1920) fit 1920x1080 "1280x800+320+140" ;;
  fit-small) fit 800x600 "900x600+0+0" ;;
  bridge | drop)
    in_xvfb 1600x1000 "$WINDOW_CHECK" "$check" "$work"
    rc=$?
    cat "$work/out"
    [ $rc -eq 0 ] || { cat "$work/err"; fail "window check $check ended with $rc"; }
    ;;
  zoom)
    in_xvfb 1600x1000 "$WINDOW_CHECK" zoom-set "$work"
    rc=$?
    cat "$work/out"
    [ $rc -eq 0 ] || { cat "$work/err"; fail "setting the zoom ended with $rc"; }
    in_xvfb 1600x1000 "$WINDOW_CHECK" zoom-check "$work"
    rc=$?
    cat "$work/out"
    [ $rc -eq 0 ] || { cat "$work/err"; fail "the zoom after a restart: check ended with $rc"; }
    ;;
  *) fail "unknown check $check" ;;
esac
