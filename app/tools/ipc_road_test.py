#!/usr/bin/env python3
"""The whole road through platterhand-ipc on generated recordings and the loopback catalogue
stand-in: set_files, load_recordings, find_release, analyze, a few review edits, accept,
write_defaults, write_tracks; the written FLAC files are checked with flac and metaflac."""

import json
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import wave

TOKEN = "road-test-token-31415926"
RATE = 44100


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def write_side(path, track_secs, freq):
    """A short lead-in, tone tracks with 2 s pauses, a second of run-out, over a faint hiss."""
    seed = 0x9E3779B97F4A7C15
    frames = bytearray()

    def piece(secs, amplitude):
        nonlocal seed
        for i in range(int(secs * RATE)):
            seed ^= (seed << 13) & 0xFFFFFFFFFFFFFFFF
            seed ^= seed >> 7
            seed ^= (seed << 17) & 0xFFFFFFFFFFFFFFFF
            hiss = ((seed % 2001) / 1000.0 - 1.0) * 0.0005
            v = amplitude * math.sin(2 * math.pi * freq * i / RATE) + hiss
            s = int(round(v * 32767))
            frames.extend(struct.pack("<hh", s, s))

    piece(0.5, 0.0)
    for n, secs in enumerate(track_secs):
        if n:
            piece(2.0, 0.0)
        piece(secs, 0.3)
    piece(1.0, 0.0)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(frames))


def release_record(release_id):
    tracks = []
    for letter in "AB":
        for n, secs in enumerate([7, 8, 6], start=1):
            tracks.append({"position": f"{letter}{n}", "type_": "track",
                           "title": f"Song {letter}{n}", "duration": f"0:{secs:02d}"})
    return {"id": release_id, "title": "Title", "artists": [{"name": "Artist"}], "year": 1979,
            "country": "UK", "labels": [{"name": "Label", "catno": "AB 1"}], "images": [],
            "tracklist": tracks}


class Ipc:
    def __init__(self, program, env):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, text=True)
        self.lines = []

    def run(self, cmd, args=None):
        return self.run_text(cmd, json.dumps({"cmd": cmd, "args": args or {}}))

    def run_text(self, cmd, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        progress = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                fail(f"platterhand-ipc ended during {cmd}: {self.proc.stderr.read()}")
            self.lines.append(line)
            record = json.loads(line)
            if "channel" in record:
                progress.append(record["message"])
                continue
            if record.get("cmd") != cmd:
                fail(f"answer for {record.get('cmd')} while waiting for {cmd}")
            return record, progress

    def ok(self, cmd, args=None):
        record, progress = self.run(cmd, args)
        if not record["ok"]:
            fail(f"{cmd} failed: {record['error']}")
        return record, progress

    def close(self):
        self.proc.stdin.close()
        if self.proc.wait(timeout=30) != 0:
            fail(f"platterhand-ipc exited with {self.proc.returncode}: {self.proc.stderr.read()}")


def main():
    ipc_program, stand_in_program = sys.argv[1], sys.argv[2]
    for tool in ("flac", "metaflac"):
        if shutil.which(tool) is None:
            fail(f"{tool} is not installed (scripts/install-deps installs it)")
    tmp = tempfile.mkdtemp(prefix="platterhand-road-")
    stand_in = None
    try:
        album = os.path.join(tmp, "Artist - Title")
        os.makedirs(album)
        sides = [os.path.join(album, "side-a.wav"), os.path.join(album, "side-b.wav")]
        write_side(sides[0], [6, 6, 5], 440.0)
        write_side(sides[1], [6, 6, 5], 330.0)
        with open(os.path.join(tmp, "release.json"), "w") as f:
            json.dump(release_record(123), f)
        with open(os.path.join(tmp, "search.json"), "w") as f:
            json.dump({"pagination": {"page": 1, "pages": 1},
                       "results": [{"id": 123, "type": "release", "title": "Artist - Title",
                                    "format": ["Vinyl", "LP"], "label": ["Label"],
                                    "catno": "AB 1"}]}, f)
        stand_in = subprocess.Popen(
            [stand_in_program, "/releases/123=" + os.path.join(tmp, "release.json"),
             "*=" + os.path.join(tmp, "search.json")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        base_url = stand_in.stdout.readline().strip()
        if not base_url.startswith("http://127.0.0.1:"):
            fail("the catalogue stand-in did not start")

        env = dict(os.environ)
        env.update({"PLATTERHAND_CONFIG_DIR": os.path.join(tmp, "config"),
                    "PLATTERHAND_CACHE_DIR": os.path.join(tmp, "cache"),
                    "PLATTERHAND_DISCOGS_URL": base_url,
                    "PLATTERHAND_DISCOGS_TOKEN": TOKEN})
        ipc = Ipc(ipc_program, env)

        info, _ = ipc.ok("app_info")
        if info["value"]["version"] != "0.4.0 (3f90d1e)":
            fail("app_info: " + json.dumps(info))
        files, _ = ipc.ok("set_files", {"paths": sides})
        if [f["name"] for f in files["value"]["files"]] != ["side-a.wav", "side-b.wav"]:
            fail("set_files: " + json.dumps(files))
        loaded, progress = ipc.ok("load_recordings", {"progress": {"channel": 1}})
        if len(loaded["value"]) != 2 or not progress or progress[0]["step"] != "reading":
            fail("load_recordings: " + json.dumps(loaded))
        found, progress = ipc.ok("find_release", {"source": {"kind": "search", "text": "Artist Title"},
                                                   "progress": {"channel": 2}})
        if found["value"]["from"] != "the only match" or found["value"]["release"]["id"] != 123:
            fail("find_release: " + json.dumps(found))
        refused, _ = ipc.run_text("analyze", '{"cmd": "analyze", "args": {"fresh": true, "fresh": false}}')
        if refused["ok"] or refused["error"] != "invalid argument 'fresh' for analyze: duplicate field `fresh`":
            fail("a repeated argument key: " + json.dumps(refused))
        analyzed, _ = ipc.ok("analyze", {"fresh": False})
        review = analyzed["value"]["review"]
        if len(review["sides"]) != 2 or len(review["sides"][0]["cuts"]) != 2:
            fail("analyze: " + json.dumps(analyzed))
        ipc.ok("review_apply", {"action": {"kind": "next"}})
        nudged, _ = ipc.ok("review_apply", {"action": {"kind": "nudge", "ms": 10}})
        if not nudged["value"]["dirty"]:
            fail("a nudge left the review clean: " + json.dumps(nudged))
        ipc.ok("review_apply", {"action": {"kind": "undo"}})
        ipc.ok("review_apply", {"action": {"kind": "nudge", "ms": -10}})
        picture, _ = ipc.ok("review_waveform", {"columns": 100})
        if picture["bytes"] != 904 or len(picture["sha256"]) != 64:
            fail("review_waveform: " + json.dumps(picture))
        refused, _ = ipc.run("review_waveform", {"columns": -5})
        if refused["ok"]:
            fail("columns -5 was accepted")
        accepted, _ = ipc.ok("review_apply", {"action": {"kind": "accept"}})
        if accepted["value"]["outcome"] != "write":
            fail("accept: " + json.dumps(accepted))
        defaults, _ = ipc.ok("write_defaults")
        if defaults["value"]["tracks"] != 6 or defaults["value"]["out_dir"] != album:
            fail("write_defaults: " + json.dumps(defaults))
        written, progress = ipc.ok("write_tracks", {
            "options": {"flac": True, "normalize": True, "true_peak": False, "to_24_bit": False,
                        "out_dir": "", "overwrite": False},
            "progress": {"channel": 3}})
        summary = written["value"]
        if not summary["normalized"].startswith("Normalized: ") or \
                not summary["normalized"].endswith(" dB (album peak to -1 dBFS)"):
            fail("write_tracks normalized: " + json.dumps(summary))
        if {m["step"] for m in progress} != {"measuring", "writing"}:
            fail("write_tracks progress: " + json.dumps(progress))
        paths = [t["path"] for t in summary["tracks"]]
        if len(paths) != 6:
            fail("write_tracks: " + json.dumps(summary))
        again, _ = ipc.run("write_tracks", {
            "options": {"flac": True, "normalize": True, "true_peak": False, "to_24_bit": False,
                        "overwrite": False},
            "progress": {"channel": 4}})
        if again["ok"] or again["error"] != "accept the review first (Enter)":
            fail("second write_tracks: " + json.dumps(again))
        ipc.close()

        for n, path in enumerate(paths):
            test = subprocess.run(["flac", "-t", "-s", path], capture_output=True, text=True)
            if test.returncode != 0:
                fail(f"flac -t {path}: {test.stderr}")
            tags = subprocess.run(["metaflac", "--export-tags-to=-", path], capture_output=True,
                                  text=True).stdout
            position = ("A", "B")[n // 3] + str(n % 3 + 1)
            for expected in (f"TITLE=Song {position}", "ALBUM=Title", "ARTIST=Artist"):
                if expected not in tags.splitlines():
                    fail(f"{path} lacks {expected}: {tags}")
        if any(TOKEN in line for line in ipc.lines):
            fail("platterhand-ipc printed the token")
        print(f"ok: {len(paths)} tracks written and verified")
    finally:
        if stand_in is not None:
            stand_in.stdin.close()
            stand_in.wait(timeout=10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
