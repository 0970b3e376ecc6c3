"""Record on the bench, replay anywhere: quorvel-probe records a session of the simulated library,
and the window on the replay shows the device lines of the bench and, in its subscription line,
the recorded bytes in their order and at their time."""

import json
import os
import re
import subprocess
import sys
import time

import desktop as d

# Random-looking bytes, so that a replay that shows other bytes cannot pass by chance; the second
# card cannot be described.
BENCH = d.cards('name="Bench A" id=0C52 ppis=2 period_ms=150 bytes=random seed=7',
                "id=BEEF query=fail ppis=1 period_ms=150 bytes=random seed=9")
NOTIFICATIONS = 8
# How much earlier than their recorded time after the subscription the last bytes may come; a busy
# machine can only make them later.
TIMING_BOUND = 0.5
LINE = re.compile(r"^0: ((?:[0-9A-F]{2} )*)\(2\) <[0-9A-F]+>$")


def record(desktop, probe):
    """Records card 0 with 2 PPIs on the bench cards; the recording's path and its lines."""
    folder = os.path.join(desktop.workdir, "bench")
    os.makedirs(folder, exist_ok=True)
    config, recording = os.path.join(folder, "cards.conf"), os.path.join(folder, "bench.rec")
    with open(config, "w") as file:
        file.write(BENCH)
    env = dict(desktop.env, QUORVEL_SIM_CONFIG=config)
    env.pop("QUORVEL_SIM_TRACE", None)
    result = subprocess.run([probe, "watch", "0:2", "--count", str(NOTIFICATIONS), "--record",
                             recording], env=env, capture_output=True, text=True, timeout=60)
    d.check(result.returncode == 0, f"quorvel-probe watch --record: {result.stderr}")
    with open(recording) as file:
        return recording, [json.loads(line) for line in file]


def shown_bytes(program):
    lines = program.lines(program.sub_list)
    d.check(len(lines) == 1, f"subscription lines: {lines}")
    match = LINE.match(lines[0])
    d.check(match, f"not the line of a subscription of card 0 with 2 PPIs: {lines[0]!r}")
    return match.group(1).replace(" ", "")


def test_replay_shows_what_the_bench_showed(desktop, args):
    bench = d.Program(desktop, args.program, BENCH, "bench-window").show()
    bench_lines = bench.lines(bench.device_list)
    d.check(bench.close() == 0, "exit code after closing the bench window")

    recording, lines = record(desktop, args.probe)
    subscription = next(line for line in lines if line.get("type") == "subscription")
    recorded = [line for line in lines if line.get("type") == "notification"]
    d.check(len(recorded) == NOTIFICATIONS, f"recorded notifications: {len(recorded)}")
    sequence = [line["bytes"] for line in recorded]

    program = d.Program(desktop, args.program, "", "replay",
                        env={"QUORVEL_SIM_REPLAY": recording}).show()
    d.check(program.lines(program.device_list) == bench_lines,
            f"device lines {program.lines(program.device_list)}, on the bench {bench_lines}")
    program.set_ppis("2")
    program.subscribe(1)
    subscribed = time.monotonic()
    # Every change of the line, read as it happens.
    seen = []
    deadline = subscribed + (recorded[-1]["us"] - subscription["us"]) / 1e6 + 10
    while (not seen or seen[-1][0] != sequence[-1]) and time.monotonic() < deadline:
        shown = shown_bytes(program)
        if shown != "000000000000" and (not seen or seen[-1][0] != shown):
            seen.append((shown, time.monotonic() - subscribed))
        time.sleep(0.01)
    # A read slower than the period misses a change, so the line shows the bench's bytes in their
    # order, each recorded notification at most once, and ends with the last.
    shown = [shown for shown, _ in seen]
    rest = iter(sequence)
    d.check(shown and shown[-1] == sequence[-1] and all(s in rest for s in shown),
            f"the line showed {shown}, the bench {sequence}")
    expected = (recorded[-1]["us"] - subscription["us"]) / 1e6
    d.check(seen[-1][1] >= expected - TIMING_BOUND,
            f"the last bytes came {seen[-1][1]:.3f} s after subscribing, on the bench "
            f"{expected:.3f} s")
    d.check(program.close() == 0, "exit code after closing")


def test_endless_replay_is_refused_at_once(desktop, args):
    """Inputs that never end, or never begin, give the window at once without cards, the one
    line that names the file, and a program that ends on the first SIGTERM."""
    fifo = os.path.join(desktop.workdir, "never-written.fifo")
    os.mkfifo(fifo)
    for name, path in (("zeros", "/dev/zero"), ("random", "/dev/urandom"), ("fifo", fifo)):
        program = d.Program(desktop, args.program, "", f"endless-{name}",
                            env={"QUORVEL_SIM_REPLAY": path}).show(timeout=10)
        d.check(program.lines(program.device_list) == [],
                f"{path}: device lines {program.lines(program.device_list)}")
        d.check(program.rss_kib() < 200 * 1024, f"{path}: {program.rss_kib()} KiB resident")
        expected = (f'libMIRDAX (simulated): replay: "{path}" cannot be read: not a regular '
                    "file; no cards offered\n")
        d.check(program.stderr() == expected, f"{path}: standard error {program.stderr()!r}")
        program.process.terminate()
        try:
            code = program.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise d.TestFailure(f"{path}: the program did not end within 10 s of SIGTERM")
        d.check(code == 0, f"{path}: exit code {code} after SIGTERM")


def test_line_of_distinct_keys_is_refused(desktop, args):
    """A recording whose second line is 4 MiB of distinct unknown keys (each one compared with
    every one before it would take minutes) gives the window without cards and the one line that
    names the file and the line."""
    path = os.path.join(desktop.workdir, "wide.rec")
    line, key = '{"type":"cards","count":1', 0
    parts = [line]
    size = len(line)
    while size < (4 << 20) - 64:
        part = f',"k{key}":0'
        parts.append(part)
        size += len(part)
        key += 1
    with open(path, "w") as file:
        file.write('{"format":"quorvel-recording","version":1}\n' + "".join(parts) + "}\n")
    program = d.Program(desktop, args.program, "", "wide-line",
                        env={"QUORVEL_SIM_REPLAY": path}).show()
    d.check(program.lines(program.device_list) == [],
            f"device lines {program.lines(program.device_list)}")
    expected = (f'libMIRDAX (simulated): replay: {path}:2: unknown key "k0"; no cards offered\n')
    d.check(program.stderr() == expected, f"standard error {program.stderr()!r}")
    d.check(program.close() == 0, "exit code after closing")


def add_arguments(parser):
    parser.add_argument("--probe", required=True, help="the quorvel-probe program")


if __name__ == "__main__":
    sys.exit(d.main([test_replay_shows_what_the_bench_showed,
                     test_endless_replay_is_refused_at_once,
                     test_line_of_distinct_keys_is_refused], add_arguments))
