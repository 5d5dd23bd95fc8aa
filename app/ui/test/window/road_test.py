#!/usr/bin/env python3
"""The real program on the whole road, driven with the keyboard under an Xvfb of its own:
open a generated album through the open dialog, read it, find the release at the catalogue
stand-in, analyze, review with a few edits, accept, write FLAC, start over. The written files
are checked with flac and metaflac; a screenshot of each screen is kept.
  road_test.py <platterhand> <catalogue-stand-in> <screenshot folder>"""

import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import wave

RATE = 44100
TOKEN = "window-road-token-27182818"
TIME_LIMIT = 200  # seconds for the whole road; the test ends itself after that


# What the program wrote to stderr and how it ended, added to a failure: a window that vanished
# says why (the program writes the fatal signal and a backtrace there).
program_report = None


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    if program_report is not None:
        print(program_report(), file=sys.stderr)
    sys.exit(1)


def album_file(path):
    """Side A, a long pause while the record is turned over, side B: tone tracks with 2 s pauses
    between them, over a faint hiss like a record's. 16-bit stereo."""
    seed = 0x9E3779B97F4A7C15
    frames = bytearray()

    def piece(secs, amplitude, freq):
        nonlocal seed
        for i in range(int(secs * RATE)):
            seed ^= (seed << 13) & 0xFFFFFFFFFFFFFFFF
            seed ^= seed >> 7
            seed ^= (seed << 17) & 0xFFFFFFFFFFFFFFFF
            hiss = ((seed % 2001) / 1000.0 - 1.0) * 0.0005
            v = amplitude * math.sin(2 * math.pi * freq * i / RATE) + hiss
            s = int(round(v * 32767))
            frames.extend(struct.pack("<hh", s, s))

    for lead, freq in ((0.5, 440.0), (20.0, 330.0)):
        piece(lead, 0.0, freq)
        for n, secs in enumerate([7, 8, 6]):
            if n:
                piece(2.0, 0.0, freq)
            piece(secs, 0.3, freq)
    piece(1.0, 0.0, 330.0)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(frames))


def release_json():
    tracks = []
    for letter in "AB":
        for n, secs in enumerate([7, 8, 6], start=1):
            tracks.append('{"position": "%s%d", "type_": "track", "title": "Song %s%d", "duration": "0:%02d"}'
                          % (letter, n, letter, n, secs))
    return ('{"id": 123, "title": "Title", "artists": [{"name": "Artist"}], "year": 1979, "country": "UK", '
            '"labels": [{"name": "Label", "catno": "AB 1"}], "images": [], "tracklist": [%s]}' % ", ".join(tracks))


SEARCH_JSON = ('{"pagination": {"page": 1, "pages": 1}, "results": [{"id": 123, "type": "release", '
               '"title": "Artist - Title", "format": ["Vinyl", "LP"], "label": ["Label"], "catno": "AB 1"}]}')


class Road:
    def __init__(self, program, stand_in, shots):
        self.program, self.stand_in_program, self.shots = program, stand_in, shots
        self.started = []  # our own processes, stopped in reverse order
        self.deadline = time.monotonic() + TIME_LIMIT
        self.tmp = tempfile.mkdtemp(prefix="platterhand-window-road-")
        self.env = None
        self.wid = None
        self.shot_no = 0

    def check_time(self, what):
        if time.monotonic() > self.deadline:
            fail(f"the road took longer than {TIME_LIMIT} s (at: {what})")

    def start_xvfb(self):
        if shutil.which("Xvfb") is None:
            fail("Xvfb is not installed (scripts/install-deps)")
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                                 "-noreset"],
                                pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        os.close(w)
        self.started.append(xvfb)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                fail("Xvfb could not start: " + xvfb.stderr.read().decode(errors="replace"))
            number += chunk
        os.close(r)
        return ":" + number.decode().strip()

    def start_stand_in(self):
        release = os.path.join(self.tmp, "release.json")
        search = os.path.join(self.tmp, "search.json")
        with open(release, "w") as f:
            f.write(release_json())
        with open(search, "w") as f:
            f.write(SEARCH_JSON)
        proc = subprocess.Popen([self.stand_in_program, "/releases/123=" + release, "*=" + search],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.started.append(proc)
        url = proc.stdout.readline().strip()
        if not url.startswith("http://127.0.0.1:"):
            fail("the catalogue stand-in did not start")
        return url

    def xdo(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=False, capture_output=True)

    def key(self, *keys, pause=0.6):
        for k in keys:
            self.xdo("key", "--clearmodifiers", k)
            time.sleep(0.15)
        time.sleep(pause)

    def type(self, text):
        self.xdo("type", "--delay", "20", text)

    def shot(self, name):
        self.shot_no += 1
        path = os.path.join(self.shots, f"window-{self.shot_no:02d}-{name}.png")
        subprocess.run(["import", "-window", "root", "-crop", "1280x800+160+100", path], env=self.env,
                       capture_output=True)

    def wait_for(self, what, predicate, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.check_time(what)
            if predicate():
                return
            time.sleep(0.2)
        self.shot("timeout-" + what.replace(" ", "-"))
        fail(f"timed out waiting for {what}")

    def run(self):
        for tool in ("xdotool", "flac", "metaflac", "import"):
            if shutil.which(tool) is None:
                fail(f"{tool} is not installed (scripts/install-deps)")
        os.makedirs(self.shots, exist_ok=True)
        album = os.path.join(self.tmp, "Artist - Title")
        os.makedirs(album)
        recording = os.path.join(album, "album.wav")
        album_file(recording)
        display = self.start_xvfb()
        url = self.start_stand_in()
        home = os.path.join(self.tmp, "home")
        os.makedirs(home)
        runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ, DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=runtime,
                        XDG_CONFIG_HOME=os.path.join(self.tmp, "xdg-config"),
                        XDG_DATA_HOME=os.path.join(self.tmp, "xdg-data"),
                        XDG_CACHE_HOME=os.path.join(self.tmp, "xdg-cache"),
                        PLATTERHAND_CONFIG_DIR=os.path.join(self.tmp, "config"),
                        PLATTERHAND_CACHE_DIR=os.path.join(self.tmp, "cache"),
                        PLATTERHAND_DISCOGS_URL=url, PLATTERHAND_DISCOGS_TOKEN=TOKEN,
                        GTK_USE_PORTAL="0", NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory")
        self.env.pop("WAYLAND_DISPLAY", None)
        stderr_path = os.path.join(self.tmp, "program.err")
        with open(stderr_path, "wb") as err:
            app = subprocess.Popen([self.program], env=self.env, stdout=subprocess.DEVNULL, stderr=err)
        self.started.append(app)

        def report():
            with open(stderr_path, "rb") as f:
                text = f.read().decode(errors="replace")[-6000:]
            state = "running" if app.poll() is None else f"ended with status {app.returncode}"
            return f"the program is {state}; its stderr:\n{text}"

        global program_report
        program_report = report

        def window():
            if app.poll() is not None:
                fail("the program ended before its window showed")
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Platterhand$"],
                                 env=self.env, capture_output=True, text=True).stdout.split()
            self.wid = out[0] if out else None
            return self.wid is not None

        self.wait_for("the window", window, timeout=120)
        time.sleep(2.5)  # the page paints a moment after the window maps
        self.xdo("windowfocus", "--sync", self.wid)
        self.shot("files-empty")

        # Open: the dialog's location bar (Ctrl+L) takes the typed path.
        def dialog_open():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Open recordings$"],
                                 env=self.env, capture_output=True, text=True).stdout.split()
            return bool(out)

        # The page may still be starting: press again until the dialog shows.
        for attempt in range(6):
            self.xdo("windowfocus", "--sync", self.wid)
            self.key("ctrl+o", pause=0.2)
            end = time.monotonic() + 5
            while time.monotonic() < end and not dialog_open():
                time.sleep(0.2)
            if dialog_open():
                break
        self.wait_for("the open dialog", dialog_open)
        time.sleep(0.8)
        self.key("ctrl+l", "ctrl+a", pause=0.5)
        self.type(recording)
        time.sleep(0.5)
        self.key("Return", pause=1.5)
        self.wait_for("the dialog to close", lambda: not dialog_open())
        self.xdo("windowfocus", "--sync", self.wid)
        time.sleep(1.0)
        self.shot("files")
        # Read, then find: the search field holds the guess from the folder name. The pauses
        # leave room for a sanitizer build on a busy machine.
        self.key("Return", pause=6.0)
        self.shot("release-source")
        self.key("Return", pause=6.0)
        self.shot("release-found")
        self.key("Return", pause=8.0)
        self.shot("review")
        self.key("Down", "shift+Right", "u", "Tab", "Down", pause=2.0)
        self.shot("review-edited")
        self.key("Return", pause=4.0)
        self.shot("write")
        self.key("Return")
        written = os.path.join(album, "Artist", "1979 - Title")

        def flacs():
            return os.path.isdir(written) and \
                len([f for f in os.listdir(written) if f.endswith(".flac") and not f.startswith(".")]) >= 6

        self.wait_for("the tracks on disk", flacs, timeout=60)
        time.sleep(2.0)
        self.shot("summary")
        self.key("Return", pause=1.0)
        self.shot("start-over")
        files = sorted(os.path.join(written, f) for f in os.listdir(written)
                       if f.endswith(".flac") and not f.startswith("."))
        return files

    def stop(self):
        for proc in reversed(self.started):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    if len(sys.argv) != 4:
        fail(__doc__)
    road = Road(*sys.argv[1:4])
    try:
        files = road.run()
        if len(files) != 6:
            fail(f"expected the 6 tracks of the album, found {files}")
        for n, path in enumerate(files):
            test = subprocess.run(["flac", "-t", "-s", path], capture_output=True, text=True)
            if test.returncode != 0:
                fail(f"flac -t {path}: {test.stderr}")
            tags = subprocess.run(["metaflac", "--export-tags-to=-", path], capture_output=True,
                                  text=True).stdout.splitlines()
            position = "AB"[n // 3] + str(n % 3 + 1)
            for expected in (f"TITLE=Song {position}", "ALBUM=Title", "ARTIST=Artist"):
                if expected not in tags:
                    fail(f"{path} lacks {expected}: {tags}")
        print(f"ok: {len(files)} tracks written through the window and verified")
    finally:
        road.stop()


if __name__ == "__main__":
    main()
