#!/usr/bin/env bash
# One window check under an Xvfb of its own: window_test.sh <check>. Needs WINDOW_CHECK and
# PLATTERHAND (set by CTest). Fails with a clear message when Xvfb cannot start.
set -uo pipefail
check=$1
case $check in
  probe*) work=$(dirname "$PROBE_SHOT") ;;  # inside the Xvfb of a check, in its folder
  *)
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    ;;
esac
# Everything the program finds on its own (settings, page storage, the lock of the one window)
# lives in the test's folder.
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export XDG_RUNTIME_DIR=$work/runtime
unset PLATTERHAND_CONFIG_DIR PLATTERHAND_CACHE_DIR
mkdir -p "$HOME"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

fail() { echo "FAIL: $*"; exit 1; }

# Runs "$@" inside a fresh Xvfb of the given size; the command leaves a mark so a server that
# never came up is told apart from a failing check. The server picks a free display itself
# (-displayfd), so checks running side by side never take the same one.
in_xvfb() {
  local size=$1
  shift
  command -v Xvfb >/dev/null || fail "Xvfb is not installed (scripts/install-deps)"
  rm -f "$work/started" "$work/display"
  mkfifo "$work/display"
  # -noreset: the server would otherwise start over as the probe below leaves, and a program
  # connecting in that moment finds no display.
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.err" &
  local xvfb=$! number=""
  read -r -t 20 number <"$work/display"
  if [ -z "$number" ]; then
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
    cat "$work/xvfb.err"
    fail "Xvfb could not start"
  fi
  # The number comes once the server listens; on a busy machine give it time to answer as well
  # before the program's first connection.
  local i
  for i in $(seq 1 100); do
    DISPLAY=:$number xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
  done
  DISPLAY=:$number xdpyinfo >/dev/null 2>&1 || { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; cat "$work/xvfb.err"; fail "Xvfb on :$number does not answer"; }
  DISPLAY=:$number bash -c 'touch "$0"; exec "$@"' "$work/started" "$@" >"$work/out" 2>"$work/err"
  local rc=$?
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  [ -e "$work/started" ] || fail "the check did not start"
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

# Waits for the program's window; prints its id.
window_of() {
  local wid="" i
  for i in $(seq 1 300); do
    wid=$(xdotool search --onlyvisible --name '^Platterhand$' 2>/dev/null | head -1)
    [ -n "$wid" ] && break
    sleep 0.1
  done
  echo "$wid"
}

# Shows the page until it has painted (more than one colour) into $1.
painted_shot() {
  local wid=$1 out=$2 colours=1 i
  for i in $(seq 1 60); do
    import -window "$wid" "$out" 2>/dev/null
    colours=$(convert "$out" -format %k info: 2>/dev/null || echo 0)
    [ "${colours:-0}" -gt 1 ] && return 0
    sleep 0.25
  done
  return 1
}

# The real program twice: the second start hands its file to the first window and ends. With
# ONE_WINDOW_ENV=split, neither start has XDG_RUNTIME_DIR and their other folders differ, as a
# launcher or an `env -i` shell beside a session would start it.
one_window_probe() {
  local -a first=("$PLATTERHAND") second=("$PLATTERHAND")
  if [ "${ONE_WINDOW_ENV:-}" = split ]; then
    first=(env -u XDG_RUNTIME_DIR XDG_CACHE_HOME="$work/cache-first" "$PLATTERHAND")
    second=(env -u XDG_RUNTIME_DIR XDG_CACHE_HOME="$work/cache-second" "$PLATTERHAND")
  fi
  mkdir -p "$work/recordings"
  sox -n -r 44100 -c 2 -b 16 "$work/recordings/side a.wav" synth 2 sine 440 || { echo "sox failed"; return 1; }
  "${first[@]}" 2>"$work/first.err" &
  local pid=$! wid
  wid=$(window_of)
  if [ -z "$wid" ]; then echo "no window"; kill "$pid"; wait "$pid"; return 1; fi
  echo "first window at $SECONDS s"
  painted_shot "$wid" "$work/before.png" || echo "the page never painted"
  sleep 1
  import -window "$wid" "$work/before.png"
  echo "first window painted at $SECONDS s"
  local started=$SECONDS
  # A loaded machine can take tens of seconds to start a sanitized program; the hand-over itself
  # is what this check is about, so the wait is generous.
  (cd "$work/recordings" && timeout -k 5 90 "${second[@]}" "side a.wav")
  echo "second start exit $? after $((SECONDS - started)) s"
  echo "windows $(xdotool search --onlyvisible --name '^Platterhand$' 2>/dev/null | wc -l)"
  local differ=0 i
  for i in $(seq 1 40); do
    import -window "$wid" "$work/after.png"
    differ=$(compare -metric AE "$work/before.png" "$work/after.png" null: 2>&1 || true)
    [ "${differ%%.*}" -gt 2000 ] 2>/dev/null && break
    sleep 0.25
  done
  echo "pixels changed $differ at $SECONDS s"
  cp "$work/after.png" "${PLATTERHAND_SHOTS:-$work}/platterhand-window-second-start.png" 2>/dev/null || true
  kill -TERM "$pid"
  # It ends as a closed window does; a program that does not, within 30 s, is named here.
  for i in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "the first program was still running 30 s after SIGTERM; its threads wait in:"
    cat /proc/"$pid"/task/*/wchan 2>/dev/null | sort | uniq -c
    echo
    kill -KILL "$pid"
  fi
  wait "$pid"
  echo "exit $?"
  echo "ended at $SECONDS s"
  cat "$work/first.err"
}

# The window check answers later starts as the program does; the real program starts twice more.
second_start_probe() {
  mkdir -p "$work/recordings"
  "$WINDOW_CHECK" second-start "$work" >"$work/check.out" 2>"$work/check.err" &
  local pid=$! i
  for i in $(seq 1 200); do
    [ -e "$work/serving" ] && break
    sleep 0.1
  done
  if [ ! -e "$work/serving" ]; then
    echo "FAIL  the first window never listened"
    kill "$pid"
    wait "$pid"
    cat "$work/check.out" "$work/check.err"
    return 1
  fi
  (cd "$work/recordings" && timeout -k 5 30 "$PLATTERHAND" "side a.wav")
  echo "second start exit $?"
  (cd "$work/recordings" && timeout -k 5 30 "$PLATTERHAND" "$(printf 'caf\351.wav')")
  echo "third start exit $?"
  wait "$pid"
  echo "check exit $?"
  cat "$work/check.out"
}

# Kills the running program with SIGSEGV: it says so on stderr, with a backtrace.
fatal_probe() {
  "$PLATTERHAND" 2>"$work/fatal.err" &
  local pid=$! wid
  wid=$(window_of)
  if [ -z "$wid" ]; then echo "no window"; kill "$pid"; wait "$pid"; cat "$work/fatal.err"; return 1; fi
  kill -SEGV "$pid"
  wait "$pid"
  echo "exit $?"
  cat "$work/fatal.err"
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
  # Kept for a look, in the build's screenshot folder.
  [ -n "${PLATTERHAND_SHOTS:-}" ] && cp "$PROBE_SHOT" "$PLATTERHAND_SHOTS/platterhand-window-${screen}.png" 2>/dev/null
  true
}

case $check in
  probe) fit_probe ;;
  probe-one-window) one_window_probe ;;
  probe-second-start) second_start_probe ;;
  probe-fatal) fatal_probe ;;
  one-window | one-window-env)
    # A second start of the program: no second window; the first shows the file.
    if [ "$check" = one-window-env ]; then
      # Without XDG_RUNTIME_DIR the program keys its lock to the user: /run/user/UID when that is
      # the user's, which this check must not share with a window of the desktop.
      own=/run/user/$(id -u)
      if [ -d "$own" ] && [ "$(stat -c %u "$own")" = "$(id -u)" ]; then
        echo "SKIP: $own exists; without XDG_RUNTIME_DIR the program would meet this desktop's own window there"
        exit 77
      fi
      export ONE_WINDOW_ENV=split
    fi
    export PROBE_SHOT=$work/shot.png
    # Bounded below the test's own time limit, so that an overrun still shows how far it got.
    in_xvfb 1600x1000 timeout -k 5 220 "$0" probe-one-window
    rc=$?
    cat "$work/out"
    [ $rc -ne 124 ] || { cat "$work/err"; fail "the one-window check took over 220 s"; }
    grep -q "^second start exit 0 after [0-9]* s$" "$work/out" || { cat "$work/err"; fail "the second start did not hand over and end"; }
    grep -qx "windows 1" "$work/out" || fail "a second start opened a second window"
    px=$(awk '/^pixels changed/{print $3}' "$work/out")
    [ "${px%%.*}" -gt 2000 ] 2>/dev/null || fail "the first window did not open the file of the second start"
    grep -qx "exit 0" "$work/out" || { cat "$work/err"; fail "the first program did not end cleanly"; }
    [ ! -e "$XDG_RUNTIME_DIR/platterhand/window.sock" ] || fail "the socket outlived the program"
    if [ "$check" = one-window-env ]; then
      [ -e "${TMPDIR:-/tmp}/platterhand-$(id -u)/window.lock" ] || fail "the lock is not in the user's private folder in the temporary folder"
      [ ! -e "${TMPDIR:-/tmp}/platterhand-$(id -u)/window.sock" ] || fail "the socket outlived the program"
    fi
    ;;
  second-start)
    export PROBE_SHOT=$work/shot.png
    in_xvfb 1600x1000 "$0" probe-second-start
    cat "$work/out"
    grep -qx "second start exit 0" "$work/out" || { cat "$work/err"; fail "the second start did not hand over"; }
    grep -qx "third start exit 0" "$work/out" || { cat "$work/err"; fail "the third start did not hand over"; }
    grep -qx "check exit 0" "$work/out" || { cat "$work/err"; fail "the window check failed"; }
    ;;
  fatal)
    export PROBE_SHOT=$work/shot.png
    in_xvfb 1600x1000 "$0" probe-fatal
    cat "$work/out"
    grep -q "^Platterhand ended on signal SIGSEGV (Segmentation fault); backtrace:$" "$work/out" || fail "no line on stderr for SIGSEGV"
    # frames of the program itself, as offsets to read with addr2line -e platterhand
    # Read to the end: under pipefail, grep -q leaving early would fail the first grep with
    # SIGPIPE whenever the report after the line is longer than one pipe write.
    grep -A64 "^Platterhand ended on signal SIGSEGV" "$work/out" | grep "/platterhand(+0x[0-9a-f]*)" >/dev/null || fail "no backtrace after the line"
    if grep -qx "exit 0" "$work/out"; then fail "the program ended normally after SIGSEGV"; fi
    echo "ok: $(grep -m1 '^Platterhand ended on signal' "$work/out")"
    ;;
  startup)
    # Without a display, and with a configuration that cannot be read: nothing starts.
    env -u DISPLAY -u WAYLAND_DISPLAY "$PLATTERHAND" >"$work/out" 2>"$work/err"
    rc=$?
    [ $rc -eq 101 ] || fail "without a display the exit status is $rc, not 101"
    grep -q '^error while running Platterhand: ' "$work/err" || fail "without a display it said: $(cat "$work/err")"
    # A stale DISPLAY (a display that went away): the program names the one it tried.
    env -u WAYLAND_DISPLAY DISPLAY=:9876 "$PLATTERHAND" >"$work/out" 2>"$work/err"
    rc=$?
    [ $rc -eq 101 ] || fail "with a stale DISPLAY the exit status is $rc, not 101"
    grep -qx 'error while running Platterhand: cannot open the display DISPLAY=:9876' "$work/err" ||
      fail "with a stale DISPLAY it said: $(cat "$work/err")"
    mkdir -p "$XDG_CONFIG_HOME/platterhand"
    printf 'format = "mp3"\n' >"$XDG_CONFIG_HOME/platterhand/config.toml"
    env -u DISPLAY "$PLATTERHAND" >"$work/out" 2>"$work/err"
    rc=$?
    [ $rc -eq 1 ] || fail "with an invalid config.toml the exit status is $rc, not 1"
    grep -q "^Platterhand can't start: " "$work/err" || fail "with an invalid config.toml it said: $(cat "$work/err")"
    echo "ok: $(cat "$work/err")"
    ;;
  not-responding)
    # A start behind a window that holds the lock but never answers: a dialog, then the end.
    in_xvfb 1600x1000 timeout -k 5 60 "$WINDOW_CHECK" not-responding "$work"
    rc=$?
    cat "$work/out"
    [ $rc -eq 0 ] || { cat "$work/err"; fail "the not-responding check ended with $rc"; }
    ;;
  fit-1366) fit 1366x768 "1280x682+43+43" ;;
  fit-1920) fit 1920x1080 "1280x800+320+140" ;;
  fit-small) fit 800x600 "900x600+0+0" ;;
  bridge | drop | drop-latin1 | dialog-latin1)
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
