#!/usr/bin/env python3
"""Runs every benchmark of Quorvel and prints one table of figures, each a ratio to a baseline
measured in the same run.

    bench/run_benchmarks.py --build DIR [--repetitions N] [--min-time S] [--startup-runs N]
                            [--flood-runs N] [--flood-seconds S] [--whole-runs N]
                            [--whole-notifications N] [--whole-long-notifications N]
                            [--whole-long-rounds N] [--table FILE] [--skip WHAT]

In-process figures come from DIR/bin/quorvel_bench (offscreen platform). Start-up is timed on a
private X server without a window manager: DIR/bin/quorvel on the simulated library's built-in
cards against DIR/bin/quorvel_minimal_window, each until its window is mapped, taking turns. The
flood runs DIR/bin/quorvel_flood on the simulated library with one card at its fastest rate.
The whole-process figures are described in whole_process.py.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

import whole_process

FLOOD_SUBSCRIPTIONS = 16
# PPIs per flood subscription: every notification dumps 765 captured bytes into its line. (A
# simulated card may have up to 200,000; the flood card is configured with exactly these.)
FLOOD_PPIS = 255
MEMORY_GOAL_MIB = 32
CLICK_GOAL_MS = 50


def log(message):
    print(message, file=sys.stderr, flush=True)


def base_environment():
    env = dict(os.environ)
    env.pop("QUORVEL_SIM_CONFIG", None)
    env.pop("QUORVEL_SIM_TRACE", None)
    env.pop("QUORVEL_SIM_REPLAY", None)
    env.setdefault("XDG_RUNTIME_DIR", tempfile.mkdtemp(prefix="quorvel-bench-runtime-"))
    os.chmod(env["XDG_RUNTIME_DIR"], 0o700)
    env["QT_ACCESSIBILITY"] = "0"
    return env


def in_process(build, args, env):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as summary:
        path = summary.name
    command = [os.path.join(build, "bin", "quorvel_bench"),
               f"--benchmark_repetitions={args.repetitions}",
               f"--benchmark_min_time={args.min_time}",
               f"--summary_out={path}"]
    log("$ " + " ".join(command))
    run_env = dict(env, QT_QPA_PLATFORM="offscreen")
    subprocess.run(command, env=run_env, check=True, stdout=sys.stderr)
    with open(path) as file:
        figures = json.load(file)["figures"]
    os.unlink(path)
    for figure in figures:
        if "against memcpy" in figure["what"]:
            # Reported, not judged: the dump must read the shared buffer one byte at a time.
            figure["goal"] = None
            figure["note"] = "no goal: byte-wise atomic reads of a shared buffer, memcpy is wide"
    return figures


def start_x_server():
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        number = pipe.readline().strip()
    if not number:
        server.kill()
        raise RuntimeError("Xvfb did not start")
    return server, ":" + number


def startup(build, args, env):
    server, display = start_x_server()
    try:
        programs = [os.path.join(build, "bin", "quorvel"),
                    os.path.join(build, "bin", "quorvel_minimal_window")]
        command = [os.path.join(build, "bin", "quorvel_startup_timer"), "--warmup=3",
                   str(args.startup_runs)] + programs
        log("$ DISPLAY=" + display + " " + " ".join(command))
        run_env = dict(env, DISPLAY=display)
        run_env.pop("QT_QPA_PLATFORM", None)
        result = subprocess.run(command, env=run_env, check=True, capture_output=True, text=True)
    finally:
        server.terminate()
        server.wait()
    times = json.loads(result.stdout)
    program, minimal = (statistics.median(times[p]) for p in programs)
    ratio = program / minimal
    return [{"what": "start-up to the shown window, default cards, whole process",
             "measured_ms": program, "baseline_ms": minimal, "runs": args.startup_runs,
             "ratio": ratio, "comparison": "at most", "goal": 1.3, "met": ratio <= 1.3}]


def flood_runs(build, args, env, click):
    with tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False) as config:
        config.write(f'card name="Flood card" id=F100 ppis={FLOOD_PPIS} period_ms=0\n')
        path = config.name
    run_env = dict(env, QUORVEL_SIM_CONFIG=path, QT_QPA_PLATFORM="offscreen")
    command = [os.path.join(build, "bin", "quorvel_flood"), f"--seconds={args.flood_seconds}",
               "--idle-seconds=5", f"--subscriptions={FLOOD_SUBSCRIPTIONS}",
               f"--ppis={FLOOD_PPIS}", "--cards=1", "--click-ms=10", f"--click={click}"]
    runs = []
    try:
        for _ in range(args.flood_runs):
            log("$ QUORVEL_SIM_CONFIG=" + path + " " + " ".join(command))
            result = subprocess.run(command, env=run_env, check=True, capture_output=True,
                                    text=True)
            outcome = json.loads(result.stdout)
            log(json.dumps(outcome))
            runs.append(outcome)
    finally:
        os.unlink(path)
    return runs


def click_figure(what, runs):
    flood_p99 = statistics.median(r["flood"]["p99_ms"] for r in runs)
    idle_p99 = statistics.median(r["idle"]["p99_ms"] for r in runs)
    return {"what": what, "measured_ms": flood_p99, "baseline_ms": idle_p99,
            "all_p99_ms": [r["flood"]["p99_ms"] for r in runs],
            "worst_ms": max(r["flood"]["max_ms"] for r in runs),
            "line_updates_per_second": [r["line_updates_per_second"] for r in runs],
            "runs": len(runs), "ratio": flood_p99 / idle_p99 if idle_p99 > 0 else None,
            "comparison": "at most", "goal": CLICK_GOAL_MS, "unit": "ms",
            "met": flood_p99 <= CLICK_GOAL_MS}


def flood(build, args, env):
    # The main figure: a click whose handler stays in the program (the PPI box holds no number).
    runs = flood_runs(build, args, env, "invalid")
    # Beside it, a click whose handler calls the library while the card thread is flooding.
    through_library = flood_runs(build, args, env, "refused")
    both = runs + through_library
    growth = statistics.median(
        (r["rss_peak_bytes"] - r["rss_before_bytes"]) / 2**20 for r in both)
    before = statistics.median(r["rss_before_bytes"] / 2**20 for r in both)
    seconds = f"{args.flood_seconds:g}"
    return [
        {"what": f"flood, {seconds} s on {FLOOD_SUBSCRIPTIONS} subscriptions: memory growth (RSS)",
         "measured_mib": growth, "baseline_mib": before, "runs": len(both),
         "all_mib": [(r["rss_peak_bytes"] - r["rss_before_bytes"]) / 2**20 for r in both],
         "comparison": "at most", "goal": MEMORY_GOAL_MIB, "met": growth <= MEMORY_GOAL_MIB},
        click_figure("flood: click to handler done, 99th percentile", runs),
        click_figure("flood: click whose handler calls the library, 99th percentile",
                     through_library),
    ]


def table(figures):
    lines = ["| what | measured | baseline | ratio | goal | result |",
             "|---|---|---|---|---|---|"]
    for f in figures:
        if f.get("met") is None:
            lines.append(f"| {f['what']} | - | - | - | - | not run |")
            continue
        if "measured_seconds" in f:
            measured = f"{f['measured_seconds'] * 1e6:,.3f} µs"
            baseline = f"{f['baseline_seconds'] * 1e6:,.3f} µs"
        elif "measured_mib" in f:
            measured = f"{f['measured_mib']:.1f} MiB"
            baseline = f"{f['baseline_mib']:.1f} MiB before"
        else:
            measured = f"{f['measured_ms']:.1f} ms"
            baseline = f"{f['baseline_ms']:.1f} ms"
        ratio = f"{f['ratio']:.3g}x" if f.get("ratio") is not None else "-"
        if f.get("goal") is None:
            lines.append(f"| {f['what']} | {measured} | {baseline} | {ratio} | - | {f['note']} |")
            continue
        sign = "≤" if f["comparison"] == "at most" else "≥"
        unit = "x" if "ratio" in f and "measured_mib" not in f else ""
        if "measured_mib" in f:
            goal = f"{sign} {f['goal']:g} MiB"
        elif f.get("unit") == "ms":
            goal = f"{sign} {f['goal']:g} ms"
        else:
            goal = f"{sign} {f['goal']:g}{unit}"
        lines.append(f"| {f['what']} | {measured} | {baseline} | {ratio} | {goal} | "
                     f"{'met' if f['met'] else '**missed**'} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--min-time", type=float, default=0.5)
    parser.add_argument("--startup-runs", type=int, default=30)
    parser.add_argument("--flood-runs", type=int, default=3)
    parser.add_argument("--flood-seconds", type=float, default=10)
    parser.add_argument("--table", help="also write the table to this file")
    parser.add_argument("--skip", action="append", default=[],
                        choices=["in-process", "startup", "flood", "whole-process"])
    parser.add_argument("--whole-runs", type=int, default=3)
    parser.add_argument("--whole-notifications", type=int, default=1000000)
    parser.add_argument("--whole-long-notifications", type=int, default=500)
    parser.add_argument("--whole-long-rounds", type=int, default=6)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    env = base_environment()

    figures = []
    if "in-process" not in args.skip:
        figures += in_process(build, args, env)
    if "startup" not in args.skip:
        figures += startup(build, args, env)
    if "flood" not in args.skip:
        figures += flood(build, args, env)
    if "whole-process" not in args.skip:
        figures += whole_process.figures(build, env, args.whole_runs, args.whole_notifications,
                                         args.whole_long_notifications, args.whole_long_rounds)

    text = table(figures)
    print(text)
    if args.table:
        with open(args.table, "w") as file:
            file.write(text + "\n")
    # Missed goals are findings, not failures: the run itself succeeded.
    return 0


if __name__ == "__main__":
    sys.exit(main())
