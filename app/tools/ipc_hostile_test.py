#!/usr/bin/env python3
"""platterhand-ipc under hostile lines, special files and ending signals: a line nested 12,000
deep is refused and the tool goes on; a FIFO chosen as a recording is refused at once; a file name
that is not UTF-8 is refused naming the file; a rested review edit is autosaved and SIGTERM
right after an edit keeps it in the saved-cuts file; SIGTERM during a stalled catalogue request
ends the tool promptly."""

import json
import os
import select
import signal
import struct
import subprocess
import sys
import tempfile
import shutil
import time

TOKEN = "hostile-test-token-2718281828"
RATE = 44100


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def write_side(path, track_secs):
    """Tone tracks with 2 s pauses between them, half a second of silence around."""
    import math
    frames = bytearray()

    def piece(secs, amplitude, freq=440.0):
        for i in range(int(secs * RATE)):
            s = int(round(amplitude * math.sin(2 * math.pi * freq * i / RATE) * 32767))
            frames.extend(struct.pack("<h", s))

    piece(0.5, 0.0)
    for n, secs in enumerate(track_secs):
        if n:
            piece(2.0, 0.0)
        piece(secs, 0.3)
    piece(0.5, 0.0)
    import wave
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(frames))


def album_side(tmp):
    """The side the checks review: two 5 s tracks, in a folder "album" of `tmp`."""
    album = os.path.join(tmp, "album")
    os.makedirs(album)
    side = os.path.join(album, "side-a.wav")
    write_side(side, [5, 5])
    return side


def release_record(release_id, images=()):
    """The release that fits album_side()."""
    tracks = [{"position": f"A{n}", "type_": "track", "title": f"Song A{n}",
               "duration": f"0:{secs:02d}"} for n, secs in enumerate([5, 5], start=1)]
    return {"id": release_id, "title": "Title", "artists": [{"name": "Artist"}], "year": 1979,
            "country": "UK", "labels": [{"name": "Label", "catno": "AB 1"}], "images": list(images),
            "tracklist": tracks}


def tool_env(tmp, base_url):
    """platterhand-ipc's environment: settings and cache in `tmp`, the catalogue at `base_url`."""
    env = dict(os.environ)
    env.update({"PLATTERHAND_CONFIG_DIR": os.path.join(tmp, "config"),
                "PLATTERHAND_CACHE_DIR": os.path.join(tmp, "cache"),
                "PLATTERHAND_DISCOGS_URL": base_url,
                "PLATTERHAND_DISCOGS_TOKEN": TOKEN})
    return env


class Ipc:
    def __init__(self, program, env, terminal=False):
        """With `terminal`, the answers go to a terminal, read at its other side (`self.out`)."""
        stdout = subprocess.PIPE
        if terminal:
            self.terminal, stdout = os.openpty()
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=stdout,
                                     stderr=subprocess.PIPE, env=env)
        if terminal:
            os.close(stdout)
        self.out = self.terminal if terminal else self.proc.stdout.fileno()
        # Read from the descriptor into a buffer of our own: a buffered reader may hold the next
        # lines already while select() sees nothing more to read.
        self.pending = b""

    def read_some(self):
        """What the answers hold now; b"" once the tool has closed them."""
        try:
            return os.read(self.out, 65536)
        except OSError:  # a terminal whose other side has gone
            return b""

    def send(self, raw):
        self.proc.stdin.write(raw + b"\n")
        self.proc.stdin.flush()

    def answer(self, cmd, limit=60):
        deadline = time.monotonic() + limit
        fd = self.out
        while True:
            while b"\n" not in self.pending:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([fd], [], [], left)[0]:
                    fail(f"no answer to {cmd} within {limit} s")
                chunk = self.read_some()
                if not chunk:
                    fail(f"platterhand-ipc ended during {cmd}: {self.proc.stderr.read()}")
                self.pending += chunk
            line, self.pending = self.pending.split(b"\n", 1)
            record = json.loads(line)
            if "channel" in record:
                continue
            if record.get("cmd") != cmd:
                fail(f"answer for {record.get('cmd')} while waiting for {cmd}")
            return record

    def run(self, cmd, args=None, limit=60):
        self.send(json.dumps({"cmd": cmd, "args": args or {}}).encode())
        return self.answer(cmd, limit)

    def ok(self, cmd, args=None):
        record = self.run(cmd, args)
        if not record["ok"]:
            fail(f"{cmd} failed: {record['error']}")
        return record

    def end_by(self, sig, limit):
        self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail(f"platterhand-ipc did not end within {limit} s of signal {sig}")
        if status != 128 + sig:
            fail(f"platterhand-ipc ended with {status} after signal {sig}: {self.proc.stderr.read()}")


class StandIns:
    """The catalogue stand-ins a check starts, each stopped by closing its input."""

    def __init__(self, program):
        self.program = program
        self.servers = []

    def start(self, *args):
        server = subprocess.Popen([self.program, *args], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.servers.append(server)
        url = server.stdout.readline().strip()
        if not url.startswith("http://127.0.0.1:"):
            fail("the catalogue stand-in did not start")
        return url

    def stop(self):
        for server in self.servers:
            server.stdin.close()
            server.wait(timeout=10)


def main():
    ipc_program, stand_in_program = sys.argv[1], sys.argv[2]
    tmp = tempfile.mkdtemp(prefix="platterhand-hostile-")
    stand_ins = StandIns(stand_in_program)
    stand_in = stand_ins.start
    try:

        side = album_side(tmp)
        album = os.path.dirname(side)
        with open(os.path.join(tmp, "release.json"), "w") as f:
            json.dump(release_record(77), f)
        env = tool_env(tmp, stand_in("/releases/77=" + os.path.join(tmp, "release.json")))

        ipc = Ipc(ipc_program, env)
        # A line nested 12,000 deep: refused with the argument error, and the tool goes on.
        deep = b'{"cmd":"analyze","args":{"fresh":' + b"[" * 12000 + b"]" * 12000 + b"}}"
        ipc.send(deep)
        refused = ipc.answer("analyze")
        if refused["ok"] or refused["error"] != \
                "invalid argument 'fresh' for analyze: nested more than 512 levels deep":
            fail("a deeply nested line: " + json.dumps(refused))
        ipc.send(b'{"cmd":"review_close","args":[1]}')
        refused = ipc.answer("review_close")
        if refused["ok"] or refused["error"] != "the arguments of review_close must be an object":
            fail("arguments that are not an object: " + json.dumps(refused))
        # A file name in Latin-1, given as the raw bytes a script would paste.
        ipc.send(b'{"cmd":"set_files","args":{"paths":["' + album.encode() + b'/Caf\xe9.wav"]}}')
        refused = ipc.answer("set_files")
        expected = ("'Caf\ufffd.wav' can't be opened: its name is not valid UTF-8. "
                    "Rename the file and open it again.")
        if refused["ok"] or refused["error"] != expected:
            fail("a Latin-1 file name: " + json.dumps(refused))
        # A FIFO chosen as a recording: refused at once, naming it.
        fifo = os.path.join(tmp, "fifo.wav")
        os.mkfifo(fifo)
        ipc.ok("set_files", {"paths": [fifo]})
        loaded = ipc.run("load_recordings", {"progress": {"channel": 1}}, limit=10)
        if loaded["ok"] or loaded["error"] != fifo + " is not a regular file":
            fail("a FIFO as a recording: " + json.dumps(loaded))

        # An edit, then SIGTERM at once: the edit is in the saved-cuts file.
        ipc.ok("set_files", {"paths": [side]})
        ipc.ok("load_recordings", {"progress": {"channel": 1}})
        ipc.ok("find_release", {"source": {"kind": "release", "text": "77"},
                                "progress": {"channel": 2}})
        ipc.ok("analyze", {"fresh": True})
        ipc.ok("review_apply", {"action": {"kind": "next"}})
        nudged = ipc.ok("review_apply", {"action": {"kind": "nudge", "ms": 10}})
        if not nudged["value"]["dirty"]:
            fail("a nudge left the review clean: " + json.dumps(nudged))
        saved = side + ".platterhand.json"

        def saved_frames():
            with open(saved) as f:
                cuts = json.load(f)
            return [c["frame"] for s in cuts["sides"] for c in s["cuts"] if c.get("edited")]

        # Left alone, the edit is saved once it has rested, as the window does.
        deadline = time.monotonic() + 20
        while not (os.path.exists(saved) and saved_frames()):
            if time.monotonic() > deadline:
                fail("the autosave did not write the edit within 20 s")
            time.sleep(0.1)
        rested = saved_frames()
        ipc.ok("review_apply", {"action": {"kind": "nudge", "ms": 10}})
        ipc.end_by(signal.SIGTERM, 30)
        if saved_frames() == rested:
            fail(f"SIGTERM right after an edit did not save it: {rested}")

        # A catalogue that stalls: SIGTERM cancels the request and the tool ends promptly.
        env["PLATTERHAND_DISCOGS_URL"] = stand_in("--delay-ms=60000",
                                                  "*=" + os.path.join(tmp, "release.json"))
        ipc = Ipc(ipc_program, env)
        ipc.ok("app_info")  # the tool is up and listens for its signals
        ipc.send(json.dumps({"cmd": "find_release",
                             "args": {"source": {"kind": "release", "text": "78"},
                                      "progress": {"channel": 1}}}).encode())
        time.sleep(1.0)
        started = time.monotonic()
        ipc.end_by(signal.SIGTERM, 20)
        took = time.monotonic() - started
        out = (ipc.pending + ipc.proc.stdout.read()).decode()
        if '"error":"cancelled"' not in out:
            fail("the stalled find did not answer cancelled: " + out)
        print(f"ok: stalled find ended {took:.2f} s after SIGTERM")
    finally:
        stand_ins.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
