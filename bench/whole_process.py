"""The whole-process figures: the real program in a private X server with a window manager, on a
driver library that posts from its own thread (DIR/bench-driver/libMIRDAX.so), its CPU time (all
threads, from /proc/PID/stat) divided by the notifications delivered, against baselines of the
benchmark's own measured the same way in the same run, taking turns."""

import argparse
import os
import signal
import statistics
import subprocess
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")
WAIT_SECONDS = 120  # bound of every wait; a run that needs longer has gone wrong


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as file:
        fields = file.read().rsplit(")", 1)[1].split()
    # utime and stime, fields 14 and 15 of the whole line
    return (int(fields[11]) + int(fields[12])) / TICKS


def wait_until(what, condition, seconds=WAIT_SECONDS, step=0.05):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(step)
    raise RuntimeError(f"{what} did not come within {seconds} s")


def wait_until_idle(pid):
    # Idle once the CPU time has not moved for half a second (ticks are 10 ms).
    last, still = cpu_seconds(pid), 0
    end = time.monotonic() + WAIT_SECONDS
    while still < 10:
        if time.monotonic() > end:
            raise RuntimeError("the program did not come to rest")
        time.sleep(0.05)
        now = cpu_seconds(pid)
        still = still + 1 if now == last else 0
        last = now
    return last


class Desktop:
    """Xvfb and openbox, ended on exit."""

    def __init__(self, env):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            self.server.kill()
            raise RuntimeError("Xvfb did not start")
        self.env = dict(env, DISPLAY=":" + number)
        self.env.pop("QT_QPA_PLATFORM", None)
        self.manager = subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        wait_until("the window manager", lambda: b"window id" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
            capture_output=True).stdout)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        for process in (self.manager, self.server):
            process.terminate()
            process.wait()


def xdotool(desktop, *args):
    subprocess.run(["timeout", "20", "xdotool", *args], env=desktop.env, check=True,
                   capture_output=True)


def program_run(build, desktop, ppis, notifications, period_us=0, profile=None):
    """CPU seconds of the program per notification of `ppis` PPIs, one every `period_us` (0: as
    fast as the program takes them). With `profile`, perf records call graphs of the program
    into that file from the subscribe to the end."""
    with tempfile.TemporaryDirectory(prefix="quorvel-whole-") as work:
        done = os.path.join(work, "done")
        env = dict(desktop.env, LD_LIBRARY_PATH=os.path.join(build, "bench-driver"),
                   QUORVEL_BENCH_NOTIFICATIONS=str(notifications),
                   QUORVEL_BENCH_PERIOD_US=str(period_us), QUORVEL_BENCH_DONE=done)
        program = subprocess.Popen([os.path.join(build, "bin", "quorvel")], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            window = ""

            def shown():
                nonlocal window
                found = subprocess.run(
                    ["xdotool", "search", "--onlyvisible", "--pid", str(program.pid),
                     "--name", "^Quorvel$"], env=desktop.env, capture_output=True, text=True)
                window = found.stdout.split()[0] if found.stdout.split() else ""
                return bool(window)

            wait_until("the window", shown)
            xdotool(desktop, "windowactivate", "--sync", window)
            # Focus starts in the device list: two tabs lead to the PPI box.
            xdotool(desktop, "key", "--window", window, "Tab", "Tab", "ctrl+a")
            xdotool(desktop, "type", "--window", window, str(ppis))
            before = wait_until_idle(program.pid)
            recorder = None
            if profile:
                recorder = subprocess.Popen(["perf", "record", "-g", "-q", "-o", profile, "-p",
                                             str(program.pid)], stdout=subprocess.DEVNULL)
                time.sleep(1)
            xdotool(desktop, "key", "--window", window, "alt+s")
            wait_until("the last notification", lambda: os.path.exists(done))
            after = wait_until_idle(program.pid)
            if recorder:
                recorder.send_signal(signal.SIGINT)
                recorder.wait(timeout=WAIT_SECONDS)
        finally:
            program.terminate()
            program.wait()
    return (after - before) / notifications


def baseline_run(command, env, count):
    """CPU seconds of a baseline program per round, from its "ready" to its "done"."""
    process = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True)
    try:
        if process.stdout.readline().strip() != "ready":
            raise RuntimeError(f"{command[0]} did not start")
        before = cpu_seconds(process.pid)
        process.stdin.write("go\n")
        process.stdin.flush()
        if process.stdout.readline().strip() != "done":
            raise RuntimeError(f"{command[0]} did not finish")
        after = cpu_seconds(process.pid)
        process.stdin.close()
        process.wait(timeout=WAIT_SECONDS)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return (after - before) / count


def figures(build, env, runs, small_notifications, long_notifications, long_rounds):
    small, bare, long, plain = [], [], [], []
    with Desktop(env) as desktop:
        for run in range(runs):
            # Turns alternate, so that a change in the machine's load touches both sides.
            order = [0, 1] if run % 2 == 0 else [1, 0]
            for side in order:
                if side == 0:
                    small.append(program_run(build, desktop, 1, small_notifications))
                    # One every 20 ms, so that each is shown, as each round of the baseline is.
                    long.append(program_run(build, desktop, 100000, long_notifications, 20000))
                else:
                    bare.append(baseline_run(
                        [os.path.join(build, "bin", "quorvel_post_baseline"),
                         str(small_notifications)], desktop.env, small_notifications))
                    plain.append(baseline_run(
                        [os.path.join(build, "bin", "quorvel_list_baseline"), "100000",
                         str(long_rounds)], desktop.env, long_rounds))
    small_s, bare_s = statistics.median(small), statistics.median(bare)
    long_s, plain_s = statistics.median(long), statistics.median(plain)
    return [
        {"what": "one notification, 1 PPI, whole process in X, against a bare cross-thread "
                 "postEvent (whole process)",
         "measured_seconds": small_s, "baseline_seconds": bare_s, "runs": runs,
         "all_measured_seconds": small, "all_baseline_seconds": bare,
         "ratio": small_s / bare_s, "comparison": "at most", "goal": 0.15,
         "met": small_s / bare_s <= 0.15},
        {"what": "one notification, 100,000 PPIs, whole process in X, against setText + repaint "
                 "in a plain QListWidget (whole process)",
         "measured_seconds": long_s, "baseline_seconds": plain_s, "runs": runs,
         "all_measured_seconds": long, "all_baseline_seconds": plain,
         "ratio": plain_s / long_s, "comparison": "at least", "goal": 250,
         "met": plain_s / long_s >= 250},
    ]


def main():
    parser = argparse.ArgumentParser(description="One run of the program on the posting driver, "
                                     "optionally profiled: CPU time per notification.")
    parser.add_argument("--build", required=True)
    parser.add_argument("--ppis", type=int, default=1)
    parser.add_argument("--notifications", type=int, default=1000000)
    parser.add_argument("--period-us", type=int, default=0)
    parser.add_argument("--profile", help="perf record -g into this file")
    args = parser.parse_args()
    env = dict(os.environ, QT_ACCESSIBILITY="0")
    with Desktop(env) as desktop:
        seconds = program_run(os.path.abspath(args.build), desktop, args.ppis,
                              args.notifications, args.period_us, args.profile)
    print(f"{seconds * 1e6:.3f} µs CPU per notification")


if __name__ == "__main__":
    main()
