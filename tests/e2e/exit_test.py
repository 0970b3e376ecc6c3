"""The program's end on driver libraries whose threads are still busy: a control thread waiting
in fgets() on a FIFO nobody writes, holding its stream's lock, beside a thread that keeps running
in the library's code. Closing the window, or SIGTERM, ends the program with 0 whatever those
threads hold; a library without one of the functions is refused with status 2 and the whole line,
every time."""

import os
import signal
import subprocess
import sys

import desktop as d
from termination_test import wait_for_end

BOUND_LINE = "quorvel: the driver library held the exit up for 2 s"


def add_arguments(parser):
    parser.add_argument("--blocked-reader", required=True,
                        help="folder of the library whose thread waits in fgets()")
    parser.add_argument("--stuck-unsubscribe", required=True,
                        help="folder of the same library whose unsubscribe waits for that thread")
    parser.add_argument("--lacking-unsubscribe", required=True,
                        help="folder of the same library without IRQMsgUnsubscribe")


def subscribed(desktop, args, folder, name, count=3):
    program = d.Program(desktop, args.program, "", name, env={"LD_LIBRARY_PATH": folder})
    program.show()
    program.click_line(program.device_list, 0)
    program.subscribe(count)
    return program


def test_close(desktop, args):
    # The reader's library lets the exit go on; the other one's unsubscribe waits forever, which
    # the bound cuts short, saying so once.
    for library, folder, cut_short in (("reader", args.blocked_reader, False),
                                       ("stuck", args.stuck_unsubscribe, True)):
        for close in ("button", "SIGTERM"):
            name = f"{library}-{close}"
            program = subscribed(desktop, args, folder, name)
            if close == "button":
                code = program.close()
            else:
                os.kill(program.pid, signal.SIGTERM)
                code = wait_for_end(program)
            said = program.stderr()
            d.check(code == 0, f"{name}: exit code {code}; stderr {said!r}")
            if cut_short:
                d.check(said.count(BOUND_LINE) == 1, f"{name}: stderr {said!r}")


def test_missing_function(desktop, args):
    errors = os.path.join(desktop.workdir, "missing-function.txt")
    expected = (f"quorvel: The driver library {args.lacking_unsubscribe}/libMIRDAX.so lacks the "
                f"function IRQMsgUnsubscribe\n")
    env = dict(desktop.env, LD_LIBRARY_PATH=args.lacking_unsubscribe)
    for attempt in range(20):
        with open(errors, "wb") as file:
            result = subprocess.run([args.program], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=file, timeout=20)
        with open(errors, errors="replace") as file:
            said = file.read()
        d.check(result.returncode == 2 and said == expected,
                f"run {attempt}: exit code {result.returncode}, stderr {said!r}")


if __name__ == "__main__":
    sys.exit(d.main([test_close, test_missing_function], add_arguments))
