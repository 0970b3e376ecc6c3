#!/usr/bin/env python3
"""Runs every benchmark of Quorvel and prints one table of figures, each a ratio to a baseline
measured in the same run.

    bench/run_benchmarks.py --build DIR [--repetitions N] [--min-time S] [--startup-runs N]
                            [--flood-runs N] [--flood-seconds S] [--whole-runs N]
                            [--whole-notifications N] [--whole-long-notifications N]
                            [--whole-long-rounds N] [--recording-runs N] [--table FILE]
                            [--skip WHAT]

In-process figures come from DIR/bin/quorvel_bench (offscreen platform). Start-up is timed on a
private X server without a window manager: DIR/bin/quorvel on the simulated library's built-in
cards against DIR/bin/quorvel_minimal_window, each until its window is mapped, taking turns. The
flood figures come from the end-to-end flood test (tests/e2e/flood_test.py), run on DIR/bin/quorvel
with its report written: each run starts its own X server, window manager and accessibility bus.
The whole-process figures are described in whole_process.py, the recording figures in
recording_figures.py.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

import recording_figures
import whole_process

FLOOD_TEST = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "e2e",
                          "flood_test.py")
# The flood test reads the window through pyatspi, which is the system Python's.
E2E_PYTHON = "/usr/bin/python3"
MEMORY_GOAL_MIB = 32
# A click is answered within this time; with fewer than 100 clicks, their 99th percentile is the
# slowest of them.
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


def flood_reports(build, args, env):
    """The reports of the runs of the flood test that passed, and how many failed."""
    folder = os.path.join(build, "flood")
    os.makedirs(folder, exist_ok=True)
    deadline = 600
    reports, failed = [], 0
    for run in range(1, args.flood_runs + 1):
        path = os.path.join(folder, f"report-{run}.json")
        if os.path.exists(path):
            os.unlink(path)
        command = [E2E_PYTHON, FLOOD_TEST, "--program", os.path.join(build, "bin", "quorvel"),
                   "--artifacts", folder, "--deadline", str(deadline),
                   "--flood-seconds", f"{args.flood_seconds:g}", "--report", path]
        log("$ " + " ".join(command))
        result = subprocess.run(command, env=env, stdout=sys.stderr, timeout=deadline + 60)
        if result.returncode != 0:
            log(f"flood run {run} failed ({result.returncode}); its figures are left out")
            failed += 1
            continue
        with open(path) as file:
            reports.append(json.load(file))
    return reports, failed


def flood(build, args, env):
    reports, failed = flood_reports(build, args, env)
    # The last flood of a run is the one that counts: an earlier one ended too soon.
    floods = [report["floods"][-1] for report in reports]
    common = {"runs": len(floods), "failed_runs": failed, "comparison": "at most"}
    memory = "flood of {:.0f} s (median) on 16 subscriptions of 4 PPIs, 4 cards at their " \
             "fastest rate, whole process in X: resident memory growth (RSS)"
    click = "flood: click on Unsubscribe until its line is gone, seen from outside (xdotool's " \
            "release to the accessibility tree, read every 10 ms), whole process in X, against " \
            "the same clicks with the cards silent"
    if not floods:
        return [dict(common, what=memory.format(args.flood_seconds), met=None),
                dict(common, what=click, met=None)]
    seconds = statistics.median(f["flood_seconds"] for f in floods)
    growth = [f["rss_kib"]["growth"] / 1024 for f in floods]
    during = [s * 1000 for f in floods for s in f["flood_clicks_seconds"]]
    silent = [s * 1000 for f in floods for s in f["silent_clicks_seconds"]]
    median_growth, median_during = statistics.median(growth), statistics.median(during)
    median_silent = statistics.median(silent)
    return [
        dict(common, what=memory.format(seconds),
             measured_mib=median_growth, worst_mib=max(growth), all_mib=growth,
             baseline_mib=statistics.median(f["rss_kib"]["start"] / 1024 for f in floods),
             goal=MEMORY_GOAL_MIB, met=median_growth <= MEMORY_GOAL_MIB),
        dict(common, what=f"{click} ({len(during)} clicks)", measured_ms=median_during,
             worst_ms=max(during), all_ms=during, baseline_ms=median_silent,
             all_baseline_ms=silent, ratio=median_during / median_silent if median_silent else None,
             unit="ms", goal=CLICK_GOAL_MS, goal_of="slowest", met=max(during) <= CLICK_GOAL_MS),
    ]


def table(figures):
    lines = ["| what | measured | baseline | ratio | goal | result |",
             "|---|---|---|---|---|---|"]
    for f in figures:
        failed = f.get("failed_runs")
        if f.get("met") is None:
            result = f"no run passed ({failed} failed)" if failed else "not run"
            lines.append(f"| {f['what']} | - | - | - | - | {result} |")
            continue
        if "measured_seconds" in f:
            measured = f"{f['measured_seconds'] * 1e6:,.3f} µs"
            baseline = f"{f['baseline_seconds'] * 1e6:,.3f} µs"
        elif "measured_mib" in f:
            measured = f"{f['measured_mib']:.1f} MiB"
            baseline = f"{f['baseline_mib']:.1f} MiB {f.get('baseline_of', 'before')}"
            if "worst_mib" in f:
                measured += f" (worst {f['worst_mib']:.1f})"
        elif "measured_lines" in f:
            measured = f"{f['measured_lines']:,} lines"
            baseline = f"{f['baseline_lines']:,} lines {f['baseline_of']}"
        elif "measured_mbps" in f:
            measured = f"{f['measured_mbps']:,.0f} MB/s"
            baseline = f"{f['baseline_mbps']:,.0f} MB/s"
        else:
            measured = f"{f['measured_ms']:.1f} ms"
            baseline = f"{f['baseline_ms']:.1f} ms"
            if "worst_ms" in f:
                measured += f" (worst {f['worst_ms']:.1f})"
        ratio = f"{f['ratio']:.3g}x" if f.get("ratio") is not None else "-"
        if f.get("goal") is None:
            lines.append(f"| {f['what']} | {measured} | {baseline} | {ratio} | - | {f['note']} |")
            continue
        sign = "≤" if f["comparison"] == "at most" else "≥"
        unit = "x" if "ratio" in f and "measured_mib" not in f else ""
        if "measured_mib" in f:
            goal = f"{sign} {f['goal']:g} MiB"
        elif "measured_lines" in f:
            goal = f"{sign} {f['goal']:,} lines"
        elif f.get("unit") == "ms":
            goal = f"{sign} {f['goal']:g} ms"
        else:
            goal = f"{sign} {f['goal']:g}{unit}"
        if f.get("goal_of"):
            goal += f", {f['goal_of']}"
        result = "met" if f["met"] else "**missed**"
        if failed:
            result += f" ({failed} of {f['runs'] + failed} runs failed)"
        lines.append(f"| {f['what']} | {measured} | {baseline} | {ratio} | {goal} | {result} |")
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
                        choices=["in-process", "startup", "flood", "whole-process", "recording"])
    parser.add_argument("--recording-runs", type=int, default=5)
    parser.add_argument("--whole-runs", type=int, default=3)
    # The processor time of a process is counted in ticks of 10 ms: 5,000,000 notifications
    # keep a tick below 3 % of the program's figure.
    parser.add_argument("--whole-notifications", type=int, default=5000000)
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

    if "recording" not in args.skip:
        figures += recording_figures.figures(build, env, args.recording_runs)

    text = table(figures)
    print(text)
    if args.table:
        with open(args.table, "w") as file:
            file.write(text + "\n")
    # Missed goals are findings, not failures: the run itself succeeded.
    return 0


if __name__ == "__main__":
    sys.exit(main())
