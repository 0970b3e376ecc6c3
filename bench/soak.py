#!/usr/bin/env python3
"""The soak figure: whether a long watch keeps its memory flat.

    bench/soak.py --build DIR [--minutes 60] [--period-ms 1]

Runs DIR/bin/quorvel-probe watch on a simulated card that interrupts every PERIOD_MS (1 kHz
unless given) for MINUTES with --summary and a --max-gap threshold, reading and dropping its
lines as a build server's log would take them, and samples the probe's peak resident size
(VmHWM of /proc/PID/status) after 1 minute, at each tenth of the run and just before its end.
Prints one JSON object: the samples in MiB, the growth from the first minute to the end, and the
summary the watch printed. The probe's memory grows with the distinct gaps in microseconds, not
with the notifications, so the peak at the end should be that of the first minute.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time


def peak_mib(pid):
    """The process's peak resident size so far, in MiB; None once it has gone."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        return None
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--period-ms", type=int, default=1)
    args = parser.parse_args()

    probe = os.path.join(args.build, "bin", "quorvel-probe")
    seconds = args.minutes * 60
    with tempfile.TemporaryDirectory() as folder:
        config = os.path.join(folder, "soak.conf")
        with open(config, "w", encoding="ascii") as file:
            file.write(f"card name=Soak id=50AC period_ms={args.period_ms}\n")
        env = dict(os.environ, QUORVEL_SIM_CONFIG=config)
        env["LD_LIBRARY_PATH"] = os.path.join(args.build, "lib")
        process = subprocess.Popen(
            [probe, "watch", "0", "--seconds", str(seconds), "--max-gap", "1000", "--json"],
            stdout=subprocess.PIPE, env=env, text=True)
        summary = {}
        lines = [0]

        def read():
            for line in process.stdout:
                lines[0] += 1
                if line.startswith('{"summary"'):
                    summary.update(json.loads(line)["summary"])

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        start = time.monotonic()
        moments = sorted({60.0, *(seconds * k / 10 for k in range(1, 10)), seconds - 5})
        samples = []
        for moment in moments:
            if moment <= 0 or moment >= seconds:
                continue
            time.sleep(max(0.0, start + moment - time.monotonic()))
            mib = peak_mib(process.pid)
            if mib is not None:
                samples.append({"seconds": round(moment), "peak_mib": round(mib, 2)})
        status = process.wait()
        reader.join()
    first = next((s["peak_mib"] for s in samples if s["seconds"] >= 60), None)
    result = {
        "period_ms": args.period_ms,
        "minutes": args.minutes,
        "exit_status": status,
        "lines": lines[0],
        "samples": samples,
        "growth_mib_after_first_minute":
            round(samples[-1]["peak_mib"] - first, 2) if first is not None else None,
        "summary": summary,
    }
    print(json.dumps(result, indent=1))
    return 0 if status in (0, 1) else 2


if __name__ == "__main__":
    sys.exit(main())
