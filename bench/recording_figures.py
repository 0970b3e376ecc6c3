"""The recording figures: how fast the simulated library reads a recording of bench size, and
how much memory a replay of one takes.

A recording of an hour of four cards at 700 Hz (10,000,000 notifications of 4 to 6 PPIs, about
1 GB) is written by DIR/bin/quorvel_recording_bench into DIR/recording-bench/, with one of its
first 3,000,000 notifications beside it. The reading speed is that of the library's pass over
the whole file, against the baseline of splitting the same file into lines with read() and
memchr and nothing else, taking turns; simdjson's document stream alone over the same lines
shows what the reader cannot go below. The memory is the peak resident size (GNU time's %M) of
quorvel-probe on the replay: `cards`, and a watch of all four cards for 10 s played 1,000 times
as fast, against `cards` on the built-in cards. The files are removed at the end."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SPEED_GOAL = 0.5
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
        split, read, stream = [], [], []
        for _ in range(runs):
            split.append(run_json([tool, "split", hour])["seconds"])
            read.append(run_json([tool, "read", hour])["seconds"])
            stream.append(run_json([tool, "stream", hour])["seconds"])
        split_s, read_s = statistics.median(split), statistics.median(read)
        stream_s = statistics.median(stream)
        speed = {"what": f"replay's reading of a recording of {NOTIFICATIONS:,} notifications "
                         f"({size / 1e9:.2f} GB), against splitting it into lines without "
                         f"parsing ({runs} runs each): speed",
                 "measured_ms": read_s * 1000, "baseline_ms": split_s * 1000,
                 "measured_mbps": size / read_s / 1e6, "baseline_mbps": size / split_s / 1e6,
                 "ratio": split_s / read_s, "comparison": "at least", "goal": SPEED_GOAL,
                 "met": split_s / read_s >= SPEED_GOAL, "all_read_s": read,
                 "all_split_s": split}

        library = {"what": "simdjson's document stream alone over the same lines, each line's "
                           "document built and nothing done with it, against the same baseline",
                   "measured_ms": stream_s * 1000, "baseline_ms": split_s * 1000,
                   "measured_mbps": size / stream_s / 1e6, "baseline_mbps": size / split_s / 1e6,
                   "ratio": split_s / stream_s, "goal": None,
                   "note": "no goal: what the reader cannot go below", "met": True}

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
            library,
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
