"""The program's end when it is asked to end by a signal, or loses its display: the subscriptions
still standing are ended in registry order, as when the window is closed."""

import os
import signal
import subprocess
import sys

import desktop as d

CARDS = d.cards('name="Busy" id=1 ppis=2 period_ms=100',
                f'name="Sticky" id=2 ppis=1 unsubscribe_error=5 {d.SILENT_PERIOD}')


def subscribe_three(program):
    """Busy, Sticky, Busy; the windows they were made with, in registry order."""
    for card in (0, 1, 0):
        program.click_line(program.device_list, card)
        program.subscribe(1)
    return [arguments["window"] for name, arguments, *_ in program.trace()
            if name == "IRQMsgSubscribeData"]


def check_ended_in_order(program, windows):
    ended = [arguments["window"] for name, arguments, *_ in program.trace()[-len(windows):]
             if name == "IRQMsgUnsubscribe"]
    d.check(ended == windows, f"ended {ended}, expected {windows} in registry order; "
                              f"last calls {program.trace()[-len(windows):]}")


def wait_for_end(program, timeout=20):
    try:
        return program.process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise d.TestFailure(f"the program did not end within {timeout} s")


def test_termination_requests(desktop, args):
    # The request comes while the window is idle, or while a box keeps it waiting for OK.
    cases = [(signal.SIGTERM, False), (signal.SIGINT, False), (signal.SIGHUP, True)]
    for request, box_open in cases:
        name = f"{request.name}{'-box' if box_open else ''}"
        program = d.Program(desktop, args.program, CARDS, name)
        program.show()
        windows = subscribe_three(program)
        if box_open:
            program.click_line(program.sub_list, 1)
            program.desktop.key("alt+u")
            program.wait_alert()
        os.kill(program.pid, request)
        code = wait_for_end(program)
        d.check(code == 0, f"{name}: exit code {code}; stderr {program.stderr()!r}")
        check_ended_in_order(program, windows)


def test_display_lost(desktop, args):
    program = d.Program(desktop, args.program, CARDS, "display-lost")
    program.show()
    windows = subscribe_three(program)
    # Beside it, the program on a library whose unload at exit never ends.
    hanging = d.Program(desktop, args.program, "", "display-lost-hanging-unload",
                        env={"LD_LIBRARY_PATH": args.hanging_unload})
    hanging.show()
    # The X server goes: the toolkit ends the process, with the code it chooses.
    server = desktop.processes[0]
    d.kill_group(server)
    wait_for_end(program)
    check_ended_in_order(program, windows)
    code = wait_for_end(hanging)
    d.check(code == 1 and hanging.stderr().count("held the exit up") == 1,
            f"hanging unload: exit code {code}; stderr {hanging.stderr()!r}")


def add_arguments(parser):
    parser.add_argument("--hanging-unload", required=True,
                        help="folder of a driver library whose unload at exit never ends")


if __name__ == "__main__":
    # Losing the display ends the desktop: that test comes last.
    sys.exit(d.main([test_termination_requests, test_display_lost], add_arguments))
