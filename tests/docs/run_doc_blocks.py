#!/usr/bin/env python3
"""Runs every code block of one Markdown page as a reader would, and fails on the first that
does not work as written.

The page's fenced blocks are taken in order. The first word of a fence's info string is the
language; later words say what the block is for:

    ```cpp file=plugin.cpp          the block is the file plugin.cpp of the reader's project
    ```cmake file=CMakeLists.txt append   the block is added to the end of that file
    ```sh                           commands, run with bash -e in the project directory
    ```python                       a script, run with python3 in the project directory
    ```sh run=ci                    what CI itself runs (make targets, ctest selections):
                                    each target must exist and each ctest line must select
                                    at least one test of the build, but nothing is run twice

Blocks without a language, or in text, console or output, show a tree or what a command
prints and are not run. Any other block without file= is refused: a page may only show code
that a reader can run.

The reader's machine: a fresh directory holding a few recordings (song.flac, recording.flac,
recording.wav, input.wav), HOME beside it, everything installed with
`cmake --install build --prefix ~/.local` (so ~/.local/bin is on PATH, CMake finds the package
from there, and the plugins are on the hosts' default path), the Python package on PYTHONPATH,
and a stand-in `your-host` (alias `my-host`):
a host that takes PLUGIN INPUT [--step N] [--block N] and prints csv, played by mirl-host.
A page that starts with <!-- doc-test: tree --> is read inside the source tree instead:
`build` there is the tree's own build directory, as after `make`.
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import math
import struct
import wave

FENCE = re.compile(r"^(```+)(.*)$")
NOT_CODE = {"", "text", "console", "output"}
RUNNABLE = {"sh", "bash", "python"}


def blocks(path):
    """(line number, language, options, body) of each fenced block, in order."""
    out = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        fence, info = m.group(1), m.group(2).split()
        lang = info[0] if info else ""
        opts = {}
        for word in info[1:]:
            key, _, value = word.partition("=")
            opts[key] = value if value else True
        start = i + 1
        i += 1
        while i < len(lines) and lines[i].rstrip() != fence:
            i += 1
        if i == len(lines):
            sys.exit(f"{path}:{start}: unclosed code block")
        out.append((start, lang, opts, "\n".join(lines[start:i]) + "\n"))
        i += 1
    return out


def write_wav(path, seconds, rate=44100, channels=2):
    """A chord with a few struck notes: enough for every example plugin to find something."""
    frames = int(seconds * rate)
    data = bytearray()
    for n in range(frames):
        t = n / rate
        beat = t % 0.5
        env = math.exp(-6.0 * beat)
        s = 0.2 * math.sin(2 * math.pi * 220.0 * t) + 0.2 * env * math.sin(2 * math.pi * 440.0 * t)
        s += 0.1 * env * math.sin(2 * math.pi * 659.25 * t)
        v = int(max(-1.0, min(1.0, s)) * 32767)
        data += struct.pack("<h", v) * channels
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(data))


def to_flac(src, dst):
    ffmpeg = shutil.which("ffmpeg")
    if not ffmpeg:
        sys.exit("ffmpeg not found (apt-get install ffmpeg): the pages' recordings are FLAC")
    subprocess.run([ffmpeg, "-loglevel", "error", "-y", "-i", src, dst], check=True)


STAND_IN = """#!/bin/sh
# A host under test, played by mirl-host: PLUGIN INPUT [--step N] [--block N], csv out.
plugin=$1; input=$2; shift 2
exec mirl-host run "$plugin" "$input" --format csv "$@"
"""


def prepare(work, args):
    if os.path.exists(work):
        shutil.rmtree(work)
    os.makedirs(os.path.join(work, "home"))
    os.makedirs(os.path.join(work, "stand-ins"))
    project = os.path.join(work, "project")
    os.makedirs(project)
    write_wav(os.path.join(project, "recording.wav"), 6.0)
    write_wav(os.path.join(project, "input.wav"), 3.0, rate=48000, channels=1)
    for name in ("song.flac", "recording.flac"):
        to_flac(os.path.join(project, "recording.wav"), os.path.join(project, name))
    for name in ("your-host", "my-host"):
        p = os.path.join(work, "stand-ins", name)
        with open(p, "w") as f:
            f.write(STAND_IN)
        os.chmod(p, 0o755)

    prefix = os.path.join(work, "home", ".local")
    subprocess.run(["cmake", "--install", args.build, "--prefix", prefix],
                   check=True, stdout=subprocess.DEVNULL)
    env = dict(os.environ)
    env["HOME"] = os.path.join(work, "home")
    env["XDG_CACHE_HOME"] = os.path.join(work, "home", ".cache")
    env["PATH"] = os.pathsep.join([os.path.join(prefix, "bin"), os.path.join(work, "stand-ins"),
                                   env.get("PATH", "")])
    for name in ("MIRL_PATH", "CMAKE_PREFIX_PATH", "MAKEFLAGS", "MFLAGS"):
        env.pop(name, None)
    pyroots = [os.path.join(root) for root, dirs, _ in os.walk(prefix) if "mirl" in dirs
               and os.path.exists(os.path.join(root, "mirl", "__init__.py"))]
    if pyroots:
        env["PYTHONPATH"] = os.pathsep.join(pyroots + [env.get("PYTHONPATH", "")])
    return project, env


def make_targets(makefile):
    with open(makefile) as f:
        text = f.read()
    names = set()
    for m in re.finditer(r"^\.PHONY:((?:.*\\\n)*.*)$", text, re.M):
        names.update(m.group(1).replace("\\\n", " ").split())
    return names


def check_ci_block(where, body, targets, build):
    for cmd in filter(None, (l.split(" #")[0].strip() for l in body.split("\n"))):
        words = shlex.split(cmd)
        if words == ["cd", "build"]:
            continue
        if words[0] == "make" and len(words) == 2 and words[1] in targets:
            continue
        if words[0] == "ctest":
            listed = subprocess.run(words + ["-N"], cwd=build, capture_output=True, text=True)
            m = re.search(r"Total Tests: (\d+)", listed.stdout)
            if listed.returncode != 0 or not m or int(m.group(1)) == 0:
                sys.exit(f"{where}: `{cmd}` selects no test of the build")
            continue
        sys.exit(f"{where}: a run=ci block holds make targets, `cd build` and ctest lines only: "
                 f"{cmd!r}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("page")
    ap.add_argument("--build", required=True, help="the configured and built tree")
    ap.add_argument("--source", required=True, help="the source tree")
    ap.add_argument("--work", required=True, help="a scratch directory, emptied first")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    page = os.path.abspath(args.page)
    with open(page, encoding="utf-8") as f:
        tree = f.readline().strip() == "<!-- doc-test: tree -->"

    project, env = prepare(os.path.abspath(args.work), args)
    if tree:
        os.symlink(args.build, os.path.join(project, "build"))
    targets = make_targets(os.path.join(args.source, "Makefile"))

    ran = 0
    for line, lang, opts, body in blocks(page):
        where = f"{args.page}:{line}"
        if "file" in opts:
            path = os.path.join(project, opts["file"])
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "a" if "append" in opts else "w") as f:
                f.write(body)
            continue
        if lang in NOT_CODE:
            continue
        if opts.get("run") == "ci":
            check_ci_block(where, body, targets, args.build)
            continue
        if lang not in RUNNABLE:
            sys.exit(f"{where}: a {lang} block with nothing to run (give it file=NAME)")
        command = ["python3", "-c", body] if lang == "python" else ["bash", "-euo", "pipefail",
                                                                    "-c", body]
        print(f"--- {where}", flush=True)
        result = subprocess.run(command, cwd=project, env=env, stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            sys.exit(f"{where}: the block exited with status {result.returncode}")
        ran += 1
    print(f"{args.page}: {ran} blocks ran as written")


if __name__ == "__main__":
    main()
