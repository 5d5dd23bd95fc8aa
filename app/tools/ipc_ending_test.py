#!/usr/bin/env python3
"""How platterhand-ipc ends, and that odd files never hold its start or its commands.

- SIGTERM, SIGHUP and SIGINT right after an unsaved review edit end the tool with 128 + the
  signal and the edit in the saved-cuts file; so does a reader of the answers that has gone
  (status 0), and Ctrl+C in a pipeline whose reader has gone ends with 130, not by SIGPIPE.
- SIGTERM while the tool waits to write to a reader that stopped reading (a pipe, a terminal)
  ends it with 143 and the edit saved.
- Answers that cannot be written for another cause than a reader that has gone (/dev/full, a
  terminal closed at its other side) end the tool with 1, said on stderr, after the first command.
- Started with its input, output or error output closed, the tool does not hang.
- A line without end (input from /dev/zero) is refused once past 16 MiB, its memory bounded, and
  the line after a long one runs.
- A long command whose reader goes away in the middle of it is cancelled: the tool ends with 0
  promptly, having read a small part of the recording.
- A last command without a line end is answered.
- A fatal signal leaves the report line on standard error and ends the tool by that signal.
- A FIFO in the place of config.toml, user-dirs.dirs, a cached release page, a cached search
  page or a cached cover image is refused or passed over at once: the start fails with the
  load error, the commands answer as if the cache held nothing. A config.toml of 100 KB is
  refused before it is parsed, and one with a key or a table header of 31,000 parts (also after
  a byte-order mark) fails the start naming it, quoting a short stretch of the line."""

import fcntl
import json
import os
import select
import signal
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time
import zlib

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
import ipc_hostile_test
from ipc_hostile_test import Ipc, StandIns, album_side, release_record, tool_env

RELEASE = 77


class CaseFailed(Exception):
    pass


def fail(message):
    """Ends the case at hand; the other cases still run."""
    raise CaseFailed(message)


ipc_hostile_test.fail = fail  # the shared helpers end the case too


def png_bytes():
    """A 2x2 RGB PNG."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\x00" + b"\x80\x40\x20" * 2 for _ in range(2))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def wait_status(proc, limit, what):
    try:
        return proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        fail(f"platterhand-ipc did not end within {limit} s {what}")


def main():
    ipc_program, stand_in_program = sys.argv[1], sys.argv[2]
    tmp = tempfile.mkdtemp(prefix="platterhand-ending-")
    stand_ins = StandIns(stand_in_program)
    stand_in = stand_ins.start
    try:

        side = album_side(tmp)
        saved = side + ".platterhand.json"
        with open(os.path.join(tmp, "cover.png"), "wb") as f:
            f.write(png_bytes())
        image_url = stand_in("*=" + os.path.join(tmp, "cover.png")) + "/images/cover.png"
        with open(os.path.join(tmp, "release.json"), "w") as f:
            json.dump(release_record(RELEASE, [{"type": "primary", "uri": image_url,
                                                "width": 2, "height": 2}]), f)
        with open(os.path.join(tmp, "search.json"), "w") as f:
            json.dump({"pagination": {"page": 1, "pages": 1},
                       "results": [{"id": RELEASE, "type": "release", "title": "Artist - Title",
                                    "format": ["Vinyl", "LP"], "label": ["Label"],
                                    "catno": "AB 1"}]}, f)
        base_url = stand_in(f"/releases/{RELEASE}=" + os.path.join(tmp, "release.json"),
                            "*=" + os.path.join(tmp, "search.json"))
        env = tool_env(tmp, base_url)
        config_dir = env["PLATTERHAND_CONFIG_DIR"]
        cache_dir = env["PLATTERHAND_CACHE_DIR"]
        xdg = os.path.join(tmp, "xdg")
        os.makedirs(xdg)
        env["XDG_CONFIG_HOME"] = xdg

        def saved_frames():
            with open(saved) as f:
                cuts = json.load(f)
            return [c["frame"] for s in cuts["sides"] for c in s["cuts"] if c.get("edited")]

        def open_review(source, terminal=False):
            ipc = start(env, terminal)
            ipc.ok("set_files", {"paths": [side]})
            ipc.ok("load_recordings", {"progress": {"channel": 1}})
            ipc.ok("find_release", {"source": source, "progress": {"channel": 2}})
            ipc.ok("analyze", {"fresh": True})
            return ipc

        failures = []
        started = []  # every tool started, so a failed case leaves none behind

        def case(name, run):
            try:
                run()
                print("ok: " + name)
            except CaseFailed as e:
                print(f"FAIL: {name}: {e}", file=sys.stderr)
                failures.append(name)
            for proc in started:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            started.clear()

        def start(environment, terminal=False):
            ipc = Ipc(ipc_program, environment, terminal)
            started.append(ipc.proc)
            return ipc

        # Every ending keeps the edit made just before it.
        def close_reader(ipc):
            ipc.proc.stdout.close()
            ipc.send(b'{"cmd":"app_info"}')

        endings = [("SIGTERM", lambda ipc: ipc.proc.send_signal(signal.SIGTERM), 128 + signal.SIGTERM),
                   ("SIGHUP", lambda ipc: ipc.proc.send_signal(signal.SIGHUP), 128 + signal.SIGHUP),
                   ("SIGINT", lambda ipc: ipc.proc.send_signal(signal.SIGINT), 128 + signal.SIGINT),
                   ("a closed reader", close_reader, 0)]
        # A review with one edit saved and a second made just now, not yet saved.
        def edited_review(terminal=False):
            if os.path.exists(saved):
                os.unlink(saved)
            ipc = open_review({"kind": "release", "text": str(RELEASE)}, terminal)
            ipc.ok("review_apply", {"action": {"kind": "next"}})
            ipc.ok("review_apply", {"action": {"kind": "nudge", "ms": 10}})
            deadline = time.monotonic() + 20
            while not (os.path.exists(saved) and saved_frames()):
                if time.monotonic() > deadline:
                    fail("the autosave did not write the edit within 20 s")
                time.sleep(0.05)
            rested = saved_frames()
            ipc.ok("review_apply", {"action": {"kind": "nudge", "ms": 10}})
            return ipc, rested

        def ending(name, end, expected):
            ipc, rested = edited_review()
            end(ipc)
            status = wait_status(ipc.proc, 30, "after " + name)
            err = ipc.proc.stderr.read().decode(errors="replace")
            if status != expected:
                fail(f"ended by {name}: status {status}, not {expected}: {err}")
            if saved_frames() == rested:
                fail(f"the edit made just before {name} was not saved: {rested}")

        for name, end, expected in endings:
            case(f"{name} ends with {expected} and keeps the edit",
                 lambda: ending(name, end, expected))

        # A reader that stays connected but stops reading: the tool's answers fill the pipe (or
        # the terminal) and it waits to write the next; SIGTERM still ends it as ever. A terminal
        # reports room to poll and then holds a write of more than that room.
        def stalled_reader(terminal):
            ipc, rested = edited_review(terminal)
            out = ipc.out
            try:
                # A terminal holds about 17 KB.
                room = 65536 if terminal else fcntl.fcntl(out, getattr(fcntl, "F_GETPIPE_SZ", 1032))
                size = len(json.dumps(ipc.ok("review_state")))
                # Answers of twice what the output holds, in fewer bytes than the tool's input
                # holds: the tool must come to wait for room before it has answered them all.
                count = 2 * room // size + 100
                if count * 24 > 65536:
                    fail(f"review_state answers {size} bytes, too few to fill the output")
                ipc.proc.stdin.write(b'{"cmd":"review_state"}\n' * count)
                ipc.proc.stdin.flush()

                def waiting():
                    return struct.unpack("i", fcntl.ioctl(out, termios.FIONREAD, b"\0" * 4))[0]

                # The output stops filling once the tool waits; a second without a byte more.
                deadline = time.monotonic() + 60
                last, since = -1, time.monotonic()
                while time.monotonic() - since < 1.0:
                    if time.monotonic() > deadline:
                        fail("the answers did not stop filling the output within 60 s")
                    now = waiting()
                    if now != last or now == 0:
                        last, since = now, time.monotonic()
                    time.sleep(0.05)
                began = time.monotonic()
                ipc.proc.send_signal(signal.SIGTERM)
                status = wait_status(ipc.proc, 30, "after SIGTERM with its reader stalled")
                if status != 128 + signal.SIGTERM:
                    fail(f"status {status}: {ipc.proc.stderr.read()}")
                if saved_frames() == rested:
                    fail(f"the edit made just before SIGTERM was not saved: {rested}")
                print(f"  ended {time.monotonic() - began:.2f} s after SIGTERM")
            finally:
                if terminal:
                    os.close(out)

        for terminal, output in [(False, "pipe"), (True, "terminal")]:
            case(f"SIGTERM with a {output} nobody reads ends with 143 and keeps the edit",
                 lambda: stalled_reader(terminal))

        # A long command whose reader goes away after its first progress line: the next line
        # cannot be written, which cancels the command; the tool ends with 0 having read a few
        # percent of the recording (counted by the kernel, read before the ended tool is reaped).
        def reader_gone_mid_load():
            long_side = os.path.join(tmp, "long.wav")
            data = 256 * 1024 * 1024
            with open(long_side, "wb") as f:
                f.write(b"RIFF" + struct.pack("<I", 36 + data) + b"WAVE" +
                        b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, 44100, 44100 * 4, 4, 16) +
                        b"data" + struct.pack("<I", data))
                f.truncate(44 + data)  # a hole: silence that costs no disk
            try:
                ipc = start(env)
                ipc.ok("set_files", {"paths": [long_side]})
                ipc.send(json.dumps({"cmd": "load_recordings",
                                     "args": {"progress": {"channel": 1}}}).encode())
                out = ipc.proc.stdout.fileno()
                deadline = time.monotonic() + 30
                while b"\n" not in ipc.pending:
                    left = deadline - time.monotonic()
                    if left <= 0 or not select.select([out], [], [], left)[0]:
                        fail("no progress line within 30 s")
                    chunk = os.read(out, 65536)
                    if not chunk:
                        fail(f"the tool ended during the load: {ipc.proc.stderr.read()}")
                    ipc.pending += chunk
                if "channel" not in json.loads(ipc.pending.split(b"\n", 1)[0]):
                    fail(f"the first line is not a progress line: {ipc.pending!r}")
                ipc.proc.stdout.close()
                began = time.monotonic()
                limit = time.monotonic() + 30
                while time.monotonic() < limit:
                    if os.waitid(os.P_PID, ipc.proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT):
                        break
                    time.sleep(0.02)
                else:
                    fail("the tool did not end within 30 s of its reader going away")
                took = time.monotonic() - began
                with open(f"/proc/{ipc.proc.pid}/io") as f:
                    read = int(next(l for l in f if l.startswith("rchar:")).split()[1])
                status = wait_status(ipc.proc, 5, "once ended")
                if status != 0:
                    fail(f"status {status}: {ipc.proc.stderr.read()}")
                if read > data // 2:
                    fail(f"the tool read {read} bytes of a {data}-byte recording for nobody "
                         f"({took:.1f} s)")
                print(f"  ended {took:.2f} s after its reader went away, {read} bytes read")
            finally:
                os.unlink(long_side)

        case("a long command whose reader goes away is cancelled, status 0", reader_gone_mid_load)

        # Ctrl+C in a pipeline whose reader has gone: the cancelled answer cannot be written,
        # and the tool still ends as Ctrl+C asks, not by SIGPIPE.
        def pipeline_interrupted():
            ipc = start(stalled)
            ipc.ok("app_info")
            ipc.send(json.dumps({"cmd": "find_release",
                                 "args": {"source": {"kind": "release", "text": "78"},
                                          "progress": {"channel": 1}}}).encode())
            time.sleep(1.0)
            ipc.proc.stdout.close()
            ipc.proc.send_signal(signal.SIGINT)
            status = wait_status(ipc.proc, 20, "after SIGINT with its reader gone")
            if status != 128 + signal.SIGINT:
                fail(f"status {status}: {ipc.proc.stderr.read()}")

        stalled = dict(env)
        stalled["PLATTERHAND_DISCOGS_URL"] = stand_in(
            "--delay-ms=60000", "*=" + os.path.join(tmp, "release.json"))
        stalled["PLATTERHAND_CACHE_DIR"] = os.path.join(tmp, "stalled-cache")
        case("SIGINT with the reader gone ends with 130", pipeline_interrupted)

        # A last command without a line end is answered.
        def last_line_unended():
            proc = subprocess.run([ipc_program], input=b'{"cmd":"app_info","args":{}}', env=env,
                                  capture_output=True, timeout=30)
            answers = [json.loads(line) for line in proc.stdout.splitlines()]
            if proc.returncode != 0 or len(answers) != 1 or answers[0].get("cmd") != "app_info" \
                    or not answers[0].get("ok"):
                fail(f"{proc.returncode} {proc.stdout!r} {proc.stderr!r}")

        case("a last line without a line end is answered", last_line_unended)

        def run_tool(args, limit=20, **kwargs):
            try:
                return subprocess.run(args, env=env, timeout=limit, **kwargs)
            except subprocess.TimeoutExpired:
                fail(f"platterhand-ipc did not end within {limit} s")

        # Answers that cannot be written for any cause but a reader that has gone: said on
        # standard error, status 1, and no command after the first one runs (the second would
        # save the settings).
        settings_ipc = start(env)
        settings = settings_ipc.ok("get_settings")["value"]
        settings_ipc.proc.stdin.close()
        wait_status(settings_ipc.proc, 30, "at the end of its input")
        settings["format"] = "wav"
        two_commands = (b'{"cmd":"app_info"}\n' +
                        json.dumps({"cmd": "save_settings", "args": {"settings": settings}}).encode() +
                        b"\n")
        config = os.path.join(config_dir, "config.toml")

        def unwritable(open_output, why):
            out = open_output()
            try:
                proc = run_tool([ipc_program], input=two_commands, stdout=out,
                                stderr=subprocess.PIPE)
            finally:
                os.close(out)
            err = proc.stderr.decode(errors="replace")
            if proc.returncode != 1 or err != f"Platterhand can't write its answers: {why}\n":
                fail(f"status {proc.returncode}: {err!r}")
            if os.path.exists(config):
                os.unlink(config)
                fail("the command after the first one ran: config.toml was saved")

        def closed_terminal():
            other_side, terminal = os.openpty()
            os.close(other_side)
            return terminal

        for name, open_output, why in [
                ("/dev/full", lambda: os.open("/dev/full", os.O_WRONLY), "No space left on device"),
                ("a terminal closed at its other side", closed_terminal, "Input/output error")]:
            case(f"answers to {name} fail the tool, said on stderr",
                 lambda: unwritable(open_output, why))

        # Standard descriptors closed at the start (`>&-` in a script): none of them is taken by
        # a descriptor of the tool's own. Without its input the tool ends at once; without its
        # output it says so and runs nothing; without its error output it runs as ever.
        def closed_at_start(redirect, status, out, err):
            proc = run_tool(["sh", "-c", f'exec "$0" {redirect}', ipc_program], input=two_commands,
                            capture_output=True)
            if proc.returncode != status or not out(proc.stdout) or \
                    proc.stderr.decode(errors="replace") != err:
                fail(f"status {proc.returncode}: {proc.stdout[:200]!r} {proc.stderr[:300]!r}")
            if os.path.exists(config) != (status == 0 and bool(proc.stdout)):
                fail("config.toml saved: " + str(os.path.exists(config)))
            if os.path.exists(config):
                os.unlink(config)

        for redirect, status, out, err in [
                ("<&-", 0, lambda o: o == b"", ""),
                (">&-", 1, lambda o: o == b"",
                 "Platterhand can't write its answers: standard output is closed\n"),
                ("2>&-", 0, lambda o: len(o.splitlines()) == 2 and
                 all(json.loads(line)["ok"] for line in o.splitlines()), "")]:
            case(f"started with {redirect} the tool does not hang",
                 lambda: closed_at_start(redirect, status, out, err))

        # Input with no line end: refused once it passes 16 MiB, with the memory of the tool
        # bounded meanwhile; the tool goes on at the next line end.
        def memory_of(pid):
            with open(f"/proc/{pid}/status") as f:
                return int(next(l for l in f if l.startswith("VmRSS:")).split()[1]) * 1024

        too_long = {"cmd": "", "ok": False, "error": "each line must be at most 16 MiB"}

        def endless_line():
            zeros = os.open("/dev/zero", os.O_RDONLY)
            proc = subprocess.Popen([ipc_program], stdin=zeros, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=env)
            os.close(zeros)
            started.append(proc)
            got, peak = b"", 0
            deadline = time.monotonic() + 30
            # A second more after the answer, the tool still reading zeros.
            while b"\n" not in got or time.monotonic() < answered + 1.0:
                peak = max(peak, memory_of(proc.pid))
                if peak > 400 << 20:
                    fail(f"the tool held {peak >> 20} MiB of a line without end")
                if time.monotonic() > deadline:
                    fail(f"no answer within 30 s ({peak >> 20} MiB held)")
                if b"\n" not in got and select.select([proc.stdout], [], [], 0.02)[0]:
                    chunk = os.read(proc.stdout.fileno(), 65536)
                    if not chunk:
                        fail(f"the tool ended: {proc.stderr.read()}")
                    got += chunk
                    answered = time.monotonic()
                else:
                    time.sleep(0.02)
            if json.loads(got.split(b"\n")[0]) != too_long:
                fail(f"the answer: {got!r}")
            proc.send_signal(signal.SIGTERM)
            status = wait_status(proc, 20, "after SIGTERM while reading zeros")
            if status != 128 + signal.SIGTERM:
                fail(f"status {status}: {proc.stderr.read()}")
            print(f"  {peak >> 20} MiB held at most")

        case("a line without end is refused, the memory bounded", endless_line)

        def long_line_then_command():
            path = os.path.join(tmp, "long-line")
            with open(path, "wb") as f:
                f.write(b" " * ((16 << 20) + 1) + b"\n" + b'{"cmd":"app_info"}\n')
            try:
                with open(path, "rb") as f:
                    proc = run_tool([ipc_program], stdin=f, capture_output=True)
            finally:
                os.unlink(path)
            answers = [json.loads(line) for line in proc.stdout.splitlines()]
            if proc.returncode != 0 or len(answers) != 2 or answers[0] != too_long or \
                    answers[1].get("cmd") != "app_info" or not answers[1].get("ok"):
                fail(f"status {proc.returncode}: {proc.stdout[:300]!r} {proc.stderr[:300]!r}")

        case("after a line over 16 MiB the next line runs", long_line_then_command)

        # A fatal signal: the report, then the end by that very signal.
        def fatal():
            ipc = start(env)
            ipc.ok("app_info")
            ipc.proc.send_signal(signal.SIGTRAP)
            status = wait_status(ipc.proc, 20, "after SIGTRAP")
            err = ipc.proc.stderr.read().decode(errors="replace")
            if status != -signal.SIGTRAP or \
                    "Platterhand ended on signal SIGTRAP (Trace/breakpoint trap); backtrace:" not in err:
                fail(f"status {status}: {err}")

        case("SIGTRAP is reported and ends the tool by SIGTRAP", fatal)

        # The whole road once, so the cache holds a release page, a search page and the cover.
        def road(ipc, out):
            found = ipc.ok("find_release", {"source": {"kind": "search", "text": "Artist Title"},
                                            "progress": {"channel": 3}})
            if found["value"]["release"]["id"] != RELEASE:
                fail("find_release by search: " + json.dumps(found))
            ipc.ok("review_apply", {"action": {"kind": "accept"}})
            os.makedirs(out)
            written = ipc.ok("write_tracks", {
                "options": {"flac": True, "normalize": False, "true_peak": False,
                            "to_24_bit": False, "out_dir": out, "overwrite": False},
                "progress": {"channel": 4}})
            if not written["value"]["covers"]:
                fail("write_tracks saved no cover: " + json.dumps(written))
            ipc.ok("get_settings")

        def fill_the_cache():
            ipc = open_review({"kind": "release", "text": str(RELEASE)})
            road(ipc, os.path.join(tmp, "out-filled"))
            ipc.proc.stdin.close()
            wait_status(ipc.proc, 30, "at the end of its input")
            entries = sorted(os.listdir(cache_dir))
            if sorted(name.split("_")[1] for name in entries) != ["images", "releases", "search"]:
                fail(f"the cache holds {entries}")
            shutil.copytree(cache_dir, os.path.join(tmp, "filled-cache"))

        case("the road fills the cache", fill_the_cache)

        # One file at a time becomes a FIFO without a writer: the same road answers at once, with
        # the catalogue's answer in place of the cache's.
        def fifo_at(kind):
            shutil.rmtree(cache_dir)
            shutil.copytree(os.path.join(tmp, "filled-cache"), cache_dir)
            if kind == "user-dirs.dirs":
                fifo = os.path.join(xdg, "user-dirs.dirs")
            else:
                fifo = os.path.join(cache_dir, next(n for n in os.listdir(cache_dir)
                                                    if n.split("_")[1] == kind))
                os.unlink(fifo)
            os.mkfifo(fifo)
            try:
                ipc = open_review({"kind": "release", "text": str(RELEASE)})
                road(ipc, os.path.join(tmp, "out-" + kind))
                ipc.proc.stdin.close()
                if wait_status(ipc.proc, 30, "at the end of its input") != 0:
                    fail(ipc.proc.stderr.read().decode())
            finally:
                if kind == "user-dirs.dirs":
                    os.unlink(fifo)

        for kind, what in [("releases", "a cached release page"), ("search", "a cached search page"),
                           ("images", "a cached cover image"), ("user-dirs.dirs", "user-dirs.dirs")]:
            case(f"a FIFO as {what} is passed over", lambda: fifo_at(kind))

        # A FIFO as config.toml, or one far larger than any real one (a dotted key of 50,000
        # parts would overflow the stack inside the TOML reader): the start fails at once with
        # the load error.
        def odd_config(make, detail):
            os.makedirs(config_dir, exist_ok=True)
            config = os.path.join(config_dir, "config.toml")
            make(config)
            try:
                proc = subprocess.Popen([ipc_program], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
                started.append(proc)
                status = wait_status(proc, 20, "with an odd config.toml")
                err = proc.stderr.read().decode(errors="replace")
                expected = f"Platterhand can't start: could not access {config}: {detail}\n"
                if status != 1 or err != expected:
                    fail(f"status {status}: {err}")
            finally:
                os.unlink(config)

        def write_parts(path):
            with open(path, "w") as f:
                f.write(".".join(["a"] * 50000) + " = 1\n")

        # A key of 31,000 parts fits under the size cap; the TOML reader would recurse once per
        # part and overflow the stack, so the start refuses it naming the file, quoting a short
        # stretch of the line. A byte-order mark in front, as some editors write, changes
        # nothing but the column.
        def deep_key(text, column):
            os.makedirs(config_dir, exist_ok=True)
            config = os.path.join(config_dir, "config.toml")
            with open(config, "wb") as f:
                f.write(text)
            try:
                proc = subprocess.run([ipc_program], input=b"", env=env, capture_output=True,
                                      timeout=30)
                err = proc.stderr.decode(errors="replace")
                head = (f"Platterhand can't start: {config} is not valid config: "
                        f"TOML parse error at line 1, column {column}\n")
                if proc.returncode != 1 or not err.startswith(head) or len(err) > 600 or \
                        not err.endswith("a key of more than 256 parts\nfix or delete the file, "
                                         "then try again\n"):
                    fail(f"status {proc.returncode}: {err[:300]}")
            finally:
                os.unlink(config)

        parts = b".".join([b"a"] * 31000)
        bom = b"\xef\xbb\xbf"
        for what, text, column in [("key", parts + b" = 1\n", 1),
                                   ("table header after a byte-order mark",
                                    bom + b"[" + parts + b"]\n", 2),
                                   ("array header after a byte-order mark and a space",
                                    bom + b" [[" + parts + b"]]\n", 4)]:
            case(f"a config.toml with a 31,000-part {what} fails the start naming the file",
                 lambda: deep_key(text, column))
        case("a FIFO as config.toml fails the start at once",
             lambda: odd_config(os.mkfifo, "not a regular file"))
        case("a config.toml with a 50,000-part key fails the start",
             lambda: odd_config(write_parts, "larger than 65536 bytes"))
        if failures:
            print(f"FAIL: {len(failures)} of the cases failed", file=sys.stderr)
            sys.exit(1)
    finally:
        stand_ins.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
