"""How the window first shows when asked on the command line: maximised, filling the screen; or
minimised without taking the focus from the window that has it. Read from the window manager."""

import sys

import desktop as d

CARDS = d.cards('name="Board A" id=0C52')
SCREEN = (1024, 768)


def geometry(program):
    """The window's client area on the screen: x, y, width, height."""
    text = d.run_tool(["xdotool", "getwindowgeometry", "--shell", program.window_id],
                      program.env).stdout
    values = dict(line.split("=", 1) for line in text.split())
    return tuple(int(values[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))


def test_maximized(desktop, args):
    program = d.Program(desktop, args.program, CARDS, "maximized", arguments=["--maximized"])
    program.show()
    states = d.wait_until(lambda: (lambda s: s if {"MAXIMIZED_VERT", "MAXIMIZED_HORZ"} <= s
                                   else None)(program.window_states()),
                          10, "the window is maximised")
    d.check("HIDDEN" not in states, f"a maximised window is hidden: {states}")
    x, y, width, height = geometry(program)
    # All the screen's width; its height less the title bar.
    d.check(width == SCREEN[0] and height > SCREEN[1] - 60,
            f"a maximised window of {width} x {height} on a screen of {SCREEN}")
    d.check(d.extents(program.sub_list)[2] > 600, "the subscription list did not widen")
    if args.screenshot:
        desktop.screenshot(args.screenshot)
    d.check(program.close() == 0, "exit code after closing")


def test_minimized_without_activation(desktop, args):
    first = d.Program(desktop, args.program, CARDS, "active").show()
    active = int(first.window_id, 16)
    d.check(desktop.active_window() == active, "the first window is not the active one")

    program = d.Program(desktop, args.program, CARDS, "minimized", arguments=["--minimized"])
    program.appear()
    d.wait_until(lambda: "HIDDEN" in program.window_states(), 10, "the window is minimised")
    d.check(desktop.active_window() == active,
            f"the active window is {desktop.active_window()}, not the first window {active}")
    d.check(first.frame.getState().contains(desktop.atspi.STATE_ACTIVE),
            "the first window lost its activation")

    # Restored, it shows as laid out, centred, and takes the focus.
    d.run_tool(["wmctrl", "-i", "-a", program.window_id], program.env)
    d.wait_until(lambda: desktop.active_window() == int(program.window_id, 16), 10,
                 "the restored window becomes active")
    d.check("HIDDEN" not in program.window_states(), "the restored window is still hidden")
    def centred():
        x, _, width, height = geometry(program)
        return (width, height) == (504, 160) and abs(x + width // 2 - SCREEN[0] // 2) < 10
    # The window manager places the frame in steps after it maps the window.
    d.wait_until(centred, 5, f"the restored window as laid out, centred (at {geometry(program)})")
    d.check(program.close() == 0, "exit code after closing")
    d.check(first.close() == 0, "exit code of the first window after closing")


def add_arguments(parser):
    parser.add_argument("--screenshot", help="where to save a picture of the maximised window")


if __name__ == "__main__":
    sys.exit(d.main([test_maximized, test_minimized_without_activation], add_arguments))
