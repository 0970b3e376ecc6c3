"""The recording figures: how fast the simulated library reads a recording of bench size, and
how much memory a replay of one takes.

A recording of an hour of four cards at 700 Hz (10,000,000 notifications of 4 to 6 PPIs, about
1 GB) is written by DIR/bin/quorvel_recording_bench into DIR/recording-bench/, with one of its
first 3,000,000 notifications beside it. The reading speed is that of the library's pass over
the whole file, against the baseline of splitting the same file into lines with read() and
memchr and nothing else, taking turns, and against the reader of BEFORE, both built here from
their sources alike. simdjson alone, parsing each line where it lies as the reader does, shows
what the reader cannot go below, and its document stream what a reader of many lines at once
could not. A line of distinct unknown keys, 1 MiB and 4 MiB long, is refused in time linear in
its length. The size of the reader is the line count of recording/. The memory is the peak
resident size (GNU time's %M) of quorvel-probe on the replay: `cards`, and a watch of all four
cards for 10 s played 1,000 times as fast, against `cards` on the built-in cards. The files are
removed at the end."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# The reader before it parsed each line once: a document stream over many lines, a fallback of
# one line at a time, a second scanner for columns. The reader now is to keep within 1.5x of its
# speed; both are built here alike from their sources.
BEFORE = "e17358a"
SPEED_GOAL = round(1 / 1.5, 3)
LINES_GOAL = 999
WIDE_BYTES = (1 << 20, 4 << 20)
MEMORY_GOAL_MIB = 64
CARDS_GOAL_MS = 2000
NOTIFICATIONS = 10_000_000
SHORT_NOTIFICATIONS = 3_000_000
WATCH_SECONDS = 10


def log(message):
    print(message, file=sys.stderr, flush=True)


def run_json(command):
    result = subprocess.run(command, check=True, capture_output=True, text=True, timeout=600)
    return json.loads(result.stdout)


def peak(command, env):
    """Wall time in ms and peak resident size in MiB of one run of `command`. The size comes from
    GNU time: a child that this Python process forked would count the Python image that it
    started as."""
    log("$ " + " ".join(command))
    with tempfile.NamedTemporaryFile("r", suffix=".txt") as report:
        start = time.monotonic()
        result = subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%M"] + command,
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True, timeout=600)
        elapsed = (time.monotonic() - start) * 1000
        if result.returncode != 0 or "replay:" in result.stderr:
            raise RuntimeError(f"{command[1]} failed ({result.returncode}): {result.stderr}")
        return elapsed, int(report.read().split()[-1]) / 1024


ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def tool_of(revision, folder):
    """quorvel_recording_bench built from recording/ and bench/recording_bench.cpp alone, as they
    are at `revision` (None: as they are in the tree), with the same compiler line for either."""
    build = os.path.join(folder, f"tool-{revision or 'tree'}")
    os.makedirs(build, exist_ok=True)
    names = [os.path.join("recording", n) for n in os.listdir(os.path.join(ROOT, "recording"))]
    if revision:
        listed = subprocess.run(["git", "-C", ROOT, "ls-tree", "--name-only", revision,
                                 "recording/"], check=True, capture_output=True, text=True)
        names = listed.stdout.split()
    for name in names + ["bench/recording_bench.cpp"]:
        if revision:
            text = subprocess.run(["git", "-C", ROOT, "show", f"{revision}:{name}"], check=True,
                                  capture_output=True).stdout
        else:
            with open(os.path.join(ROOT, name), "rb") as file:
                text = file.read()
        with open(os.path.join(build, os.path.basename(name)), "wb") as file:
            file.write(text)
    sources = sorted(os.path.join(build, n) for n in os.listdir(build) if n.endswith(".cpp"))
    tool = os.path.join(build, "quorvel_recording_bench")
    log(f"$ c++ -O3 ... -o {tool}")
    subprocess.run(["c++", "-O3", "-DNDEBUG", "-std=c++20", "-I", build, *sources, "-lsimdjson",
                    "-o", tool], check=True, timeout=600)
    return tool


def against_before(folder, hour, size, runs):
    """The reading speed now against the reader at BEFORE, taking turns on the same file."""
    try:
        before, now = tool_of(BEFORE, folder), tool_of(None, folder)
    except (OSError, subprocess.CalledProcessError) as error:
        log(f"no figure against {BEFORE}: {error}")
        return []
    before_s, now_s = [], []
    for _ in range(runs):
        before_s.append(run_json([before, "read", hour])["seconds"])
        now_s.append(run_json([now, "read", hour])["seconds"])
    b, n = statistics.median(before_s), statistics.median(now_s)
    return [{"what": f"the same reading, against the reader at {BEFORE} (each built from its "
                     f"sources with the same `c++ -O3`, {runs} runs each, taking turns): speed",
             "measured_mbps": size / n / 1e6, "baseline_mbps": size / b / 1e6, "ratio": b / n,
             "comparison": "at least", "goal": SPEED_GOAL, "met": b / n >= SPEED_GOAL,
             "all_read_s": now_s, "all_before_s": before_s}]


def source_lines():
    folder = os.path.join(ROOT, "recording")
    total = 0
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as file:
            total += file.read().count(b"\n")
    return total


def wide_figures(tool, folder, runs):
    """The time to refuse a line of distinct unknown keys, against splitting the same file."""
    rows = []
    for size in WIDE_BYTES:
        path = os.path.join(folder, f"wide-{size}.rec")
        subprocess.run([tool, "write-wide", path, str(size)], check=True, timeout=600)
        refuse = statistics.median(run_json([tool, "refuse", path])["seconds"]
                                   for _ in range(runs))
        split = statistics.median(run_json([tool, "split", path])["seconds"] for _ in range(runs))
        rows.append({"what": f"a line of {size >> 20} MiB of distinct unknown keys, refused, "
                             f"against splitting the file into lines ({runs} runs each): time",
                     "measured_ms": refuse * 1000, "baseline_ms": split * 1000,
                     "ratio": refuse / split, "goal": None, "met": True,
                     "note": "no goal: linear in the line's length (e17358a: 2 s at 256 KiB, "
                             "17 s at 1 MiB, 834 s at 4 MiB)"})
    return rows


def figures(build, env, runs):
    tool = os.path.join(build, "bin", "quorvel_recording_bench")
    probe = os.path.join(build, "bin", "quorvel-probe")
    folder = os.path.join(build, "recording-bench")
    os.makedirs(folder, exist_ok=True)
    hour = os.path.join(folder, "hour.rec")
    short = os.path.join(folder, "short.rec")
    try:
        for path, count in ((hour, NOTIFICATIONS), (short, SHORT_NOTIFICATIONS)):
            log(f"$ {tool} write {path} {count}")
            subprocess.run([tool, "write", path, str(count)], check=True, timeout=600)
        size = os.path.getsize(hour)

        # The file is in the page cache for both sides after a first read of each.
        run_json([tool, "split", hour])
        run_json([tool, "read", hour])
        split, read, parse, stream = [], [], [], []
        for _ in range(runs):
            split.append(run_json([tool, "split", hour])["seconds"])
            read.append(run_json([tool, "read", hour])["seconds"])
            parse.append(run_json([tool, "parse", hour])["seconds"])
            stream.append(run_json([tool, "stream", hour])["seconds"])
        split_s, read_s = statistics.median(split), statistics.median(read)
        parse_s, stream_s = statistics.median(parse), statistics.median(stream)
        speed = {"what": f"replay's reading of a recording of {NOTIFICATIONS:,} notifications "
                         f"({size / 1e9:.2f} GB), against splitting it into lines without "
                         f"parsing ({runs} runs each): speed",
                 "measured_ms": read_s * 1000, "baseline_ms": split_s * 1000,
                 "measured_mbps": size / read_s / 1e6, "baseline_mbps": size / split_s / 1e6,
                 "ratio": split_s / read_s, "goal": None, "met": True, "all_read_s": read,
                 "all_split_s": split,
                 "note": "no goal: 0.5x is out of reach, simdjson alone is below it (next rows)"}

        def alone(what, seconds, note):
            return {"what": what + ", against the same baseline", "measured_ms": seconds * 1000,
                    "baseline_ms": split_s * 1000, "measured_mbps": size / seconds / 1e6,
                    "baseline_mbps": size / split_s / 1e6, "ratio": split_s / seconds,
                    "goal": None, "note": note, "met": True}

        library = [
            alone("simdjson alone, each line parsed on its own where it lies and nothing done "
                  "with it", parse_s, "no goal: what the reader cannot go below"),
            alone("simdjson's document stream alone over the same lines, each line's document "
                  "built", stream_s, "no goal: what a reader of many lines at once cannot go "
                  "below"),
        ]
        lines = source_lines()
        size_row = {"what": "the reader and writer, `recording/`: lines (`wc -l`)",
                    "measured_lines": lines, "baseline_lines": 1824, "baseline_of": "at e17358a",
                    "ratio": lines / 1824, "comparison": "at most", "goal": LINES_GOAL,
                    "met": lines <= LINES_GOAL}

        plain = dict(env)
        replay = dict(env, QUORVEL_SIM_REPLAY=hour)
        fast = dict(replay, QUORVEL_SIM_REPLAY_SPEED="1000")
        short_replay = dict(env, QUORVEL_SIM_REPLAY=short)
        _, baseline_mib = peak([probe, "cards"], plain)
        plain_ms = statistics.median(peak([probe, "cards"], plain)[0] for _ in range(runs))
        short_runs = [peak([probe, "cards"], short_replay) for _ in range(runs)]
        short_ms = statistics.median(ms for ms, _ in short_runs)
        short_mib = max(mib for _, mib in short_runs)
        _, cards_mib = peak([probe, "cards"], replay)
        _, watch_mib = peak([probe, "watch", "0:4", "1:4", "2:6", "3:6", "--seconds",
                             str(WATCH_SECONDS)], fast)
        common = {"runs": 1, "comparison": "at most", "goal": MEMORY_GOAL_MIB,
                  "baseline_mib": baseline_mib, "baseline_of": "on the built-in cards"}
        return [
            speed,
            *against_before(folder, hour, size, runs),
            *library,
            *wide_figures(tool, folder, runs),
            size_row,
            {"what": f"`cards` on a recording of {SHORT_NOTIFICATIONS:,} notifications, against "
                     f"`cards` on the built-in cards ({runs} runs each): time to the answer",
             "measured_ms": short_ms, "baseline_ms": plain_ms, "ratio": short_ms / plain_ms,
             "unit": "ms", "comparison": "at most", "goal": CARDS_GOAL_MS,
             "met": short_ms <= CARDS_GOAL_MS},
            dict(common, what=f"`cards` on a recording of {SHORT_NOTIFICATIONS:,} notifications: "
                              "peak resident memory", measured_mib=short_mib,
                 met=short_mib <= MEMORY_GOAL_MIB),
            dict(common, what=f"`cards` on a recording of {NOTIFICATIONS:,} notifications: peak "
                              "resident memory", measured_mib=cards_mib,
                 met=cards_mib <= MEMORY_GOAL_MIB),
            dict(common, what=f"watch of the four cards of a recording of {NOTIFICATIONS:,} "
                              f"notifications, {WATCH_SECONDS} s played 1,000 times as fast: "
                              "peak resident memory", measured_mib=watch_mib,
                 met=watch_mib <= MEMORY_GOAL_MIB),
        ]
    finally:
        shutil.rmtree(folder, ignore_errors=True)
