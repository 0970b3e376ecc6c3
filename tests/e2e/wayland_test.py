"""The window under a Wayland compositor with no screen (weston's headless back end), through Qt's
Wayland plugin, read through the accessibility interface as under X."""

import os
import shutil
import signal
import sys

import desktop as d

SOCKET = "wayland-quorvel"


def test_window_under_wayland(desktop, args):
    d.check(shutil.which("weston"), "weston is missing (install weston and qt6-wayland)")
    runtime = desktop.env["XDG_RUNTIME_DIR"]
    desktop.spawn(["weston", "--backend=headless-backend.so", "--use-pixman", f"--socket={SOCKET}",
                   "--idle-time=0"], "weston.log")
    d.wait_until(lambda: os.path.exists(os.path.join(runtime, SOCKET)), 15,
                 "the compositor takes clients")

    program = d.Program(desktop, args.program, d.cards('name="Board A" id=0C52',
                                                       'name="Broken" id=77 query=fail'),
                        "wayland", env={"QT_QPA_PLATFORM": "wayland", "WAYLAND_DISPLAY": SOCKET,
                                        "DISPLAY": ""})
    program.accessible_window()
    lines = program.lines(program.device_list)
    d.check(lines == ["[0] Board A(0C52)", "[1] ???"], f"device lines: {lines}")
    d.check(program.selected(program.device_list) == [0], "line 0 is not selected")
    d.check(program.button("Subscribe") is not None, "no Subscribe button")
    # No window manager to close it with: a termination request closes it as the close button.
    os.kill(program.pid, signal.SIGTERM)
    d.check(program.process.wait(timeout=20) == 0, f"exit code: {program.process.returncode}")
    names = [name for name, *_ in program.trace()]
    d.check(names == ["GetNumCards", "QueryCardInfo", "QueryCardInfo"], f"calls: {names}")


if __name__ == "__main__":
    sys.exit(d.main([test_window_under_wayland]))
