"""Runs the real program in a private X server and drives it as a person does.

One Desktop per test script: an X server, a window manager, a session bus and the accessibility
bus. Each test starts the program afresh on its own card configuration and reads the window
through the accessibility tree; it clicks and types through the X server, as a user would.

Every process started here gets its own process group, is killed with its group at the end (even
when a test fails or the script is interrupted) and dies with this script if that is killed.
Every wait is bounded.
"""

import argparse
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
TOOLS = ("Xvfb", "openbox", "wmctrl", "xdotool", "xprop", "import", "dbus-daemon", "dbus-send")
FIRST_DISPLAY = 57
LAST_DISPLAY = 199
# Two clicks at one place closer than this are one double click.
DOUBLE_CLICK_GAP = 0.6
# The longest any single accessibility call may take before it counts as failed.
ATSPI_CALL_TIMEOUT_MS = 3000

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _own_group_dying_with_us():
    """Runs in the child before exec: a process group of its own, killed when this script dies."""
    os.setsid()
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class TestFailure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def wait_until(condition, timeout, what, interval=0.05):
    """Polls `condition` until it gives a true value, which it returns; fails after `timeout` s.

    An error raised by the condition counts as "not yet" (an accessible object may vanish while
    it is read), and the last one is named if the wait fails.
    """
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except Exception as error:  # noqa: BLE001 - any failure to read means "not yet"
            last_error = error
        if time.monotonic() >= deadline:
            detail = f" (last error: {last_error!r})" if last_error else ""
            raise TestFailure(f"{what}: not within {timeout} s{detail}")
        time.sleep(interval)


def run_tool(args, env, timeout=10, check_status=True):
    result = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)
    if check_status and result.returncode != 0:
        raise TestFailure(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result


def kill_group(process, grace=3.0):
    """Ends the process and everything in its process group, politely first."""
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
    # Whatever else is still in the group goes too, even when the leader has already ended.
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        pass


def parse_trace(text):
    """The calls of a trace, each as (function, {argument: value}, result, error)."""
    calls = []
    for line in text.splitlines():
        match = re.match(r"^(\w+)\((.*)\) = (-?\d+) error=(\d+)", line)
        if not match:
            raise TestFailure(f"unreadable trace line: {line!r}")
        arguments = {}
        for part in filter(None, match.group(2).split(", ")):
            key, _, value = part.partition("=")
            arguments[key] = value
        calls.append((match.group(1), arguments, int(match.group(3)), int(match.group(4))))
    return calls


class Desktop:
    """An X server with a window manager, a session bus and the accessibility bus."""

    def __init__(self):
        self.processes = []
        self.programs = []  # the runs of the program of the current test
        self.workdir = tempfile.mkdtemp(prefix="quorvel-e2e-")
        self.env = dict(os.environ)
        # A replay named in the caller's environment would take the place of each test's cards.
        self.env.pop("QUORVEL_SIM_REPLAY", None)
        self.last_click = (None, 0.0)
        self.atspi = None

    # -- starting and stopping ------------------------------------------------------------------

    def spawn(self, args, log_name, env=None, **kwargs):
        log = open(os.path.join(self.workdir, log_name), "wb")
        process = subprocess.Popen(args, env=env or self.env, stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, preexec_fn=_own_group_dying_with_us,
                                   **kwargs)
        log.close()
        self.processes.append(process)
        return process

    def start(self):
        missing = [tool for tool in TOOLS if not shutil.which(tool)]
        if not os.access(BUS_LAUNCHER, os.X_OK):
            missing.append(BUS_LAUNCHER)
        check(not missing, "missing tools for the window tests (install xvfb openbox wmctrl "
                           "xdotool imagemagick dbus at-spi2-core python3-pyatspi): "
                           + ", ".join(missing))
        runtime = os.path.join(self.workdir, "runtime")
        os.mkdir(runtime, 0o700)
        self.env["XDG_RUNTIME_DIR"] = runtime
        for variable in ("AT_SPI_BUS_ADDRESS", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                         "QT_ACCESSIBILITY", "SESSION_MANAGER"):
            self.env.pop(variable, None)
        self._start_x_server()
        self._start_window_manager()
        self._start_buses()
        self._connect_accessibility()
        self.infrastructure = len(self.processes)

    def _start_x_server(self):
        for number in range(FIRST_DISPLAY, LAST_DISPLAY + 1):
            if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
                continue
            read_end, write_end = os.pipe()
            server = self.spawn(["Xvfb", f":{number}", "-displayfd", str(write_end), "-nolisten",
                                 "tcp", "-screen", "0", "1024x768x24", "-noreset"],
                                f"xvfb-{number}.log", pass_fds=(write_end,))
            os.close(write_end)
            # The server writes its display number once it takes connections; it ends at once
            # when another server got the display first.
            announced = b""
            deadline = time.monotonic() + 15
            os.set_blocking(read_end, False)
            while time.monotonic() < deadline and server.poll() is None:
                try:
                    chunk = os.read(read_end, 64)
                except BlockingIOError:
                    chunk = None
                if chunk:
                    announced += chunk
                    if announced.endswith(b"\n"):
                        break
                time.sleep(0.05)
            os.close(read_end)
            if announced.strip() == str(number).encode():
                self.env["DISPLAY"] = f":{number}"
                return
            kill_group(server)
            self.processes.remove(server)
        raise TestFailure(f"no free X display from :{FIRST_DISPLAY} to :{LAST_DISPLAY}")

    def _start_window_manager(self):
        self.spawn(["openbox", "--sm-disable"], "openbox.log")
        wait_until(lambda: run_tool(["wmctrl", "-m"], self.env, check_status=False).returncode == 0,
                   15, "the window manager takes the display")

    def _start_buses(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                "--print-address=1"], env=self.env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                               preexec_fn=_own_group_dying_with_us)
        self.processes.append(bus)
        os.set_blocking(bus.stdout.fileno(), False)
        address = b""
        deadline = time.monotonic() + 15
        while not address.endswith(b"\n") and time.monotonic() < deadline and bus.poll() is None:
            address += bus.stdout.read() or b""
            time.sleep(0.05)
        check(address.endswith(b"\n"), "the session bus gave no address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address.decode().strip()
        self.spawn([BUS_LAUNCHER, "--launch-immediately"], "at-spi-bus-launcher.log")
        wait_until(lambda: run_tool(["dbus-send", "--session", "--print-reply",
                                     "--dest=org.a11y.Bus", "/org/a11y/bus",
                                     "org.a11y.Bus.GetAddress"], self.env,
                                    check_status=False).returncode == 0,
                   15, "the accessibility bus answers")

    def _connect_accessibility(self):
        # The accessibility library finds its bus through these when it first connects.
        for variable in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
            os.environ[variable] = self.env[variable]
        try:
            import gi
            gi.require_version("Atspi", "2.0")
            from gi.repository import Atspi
            import pyatspi
        except (ImportError, ValueError) as error:
            raise TestFailure(f"pyatspi is missing for {sys.executable} (install "
                              f"python3-pyatspi and run with /usr/bin/python3): {error}")
        Atspi.set_timeout(ATSPI_CALL_TIMEOUT_MS, 15000)
        self.atspi = pyatspi
        self.Atspi = Atspi

    def stop(self):
        for process in reversed(self.processes):
            kill_group(process)
        self.processes.clear()
        shutil.rmtree(self.workdir, ignore_errors=True)

    # -- input as a user gives it ---------------------------------------------------------------

    def _single_click_gap(self, x, y):
        """Waits until a click at (x, y) cannot make a double click with the last one."""
        place, when = self.last_click
        if place == (x, y):
            gap = DOUBLE_CLICK_GAP - (time.monotonic() - when)
            if gap > 0:
                time.sleep(gap)

    def click_at(self, x, y):
        self._single_click_gap(x, y)
        # No --sync: it waits forever when the pointer is already there.
        run_tool(["xdotool", "mousemove", str(x), str(y), "click", "1"], self.env)
        self.last_click = ((x, y), time.monotonic())

    def timed_click(self, accessible, answered, timeout, what):
        """Clicks the middle of an accessible object, then polls `answered` every 10 ms until it
        gives true, failing `timeout` s after the click; the seconds from the release of the
        button until `answered` first gave true.

        The button is pressed first, untimed; the time is that of the release and what follows:
        starting xdotool, the X server, the program, and the reads of `answered`. (xdotool's own
        "click" sleeps about 100 ms after the release, which would hide the program's answer.)
        """
        x, y = self.centre(accessible)
        self._single_click_gap(x, y)
        run_tool(["xdotool", "mousemove", str(x), str(y), "mousedown", "1"], self.env)
        released = time.monotonic()
        run_tool(["xdotool", "mouseup", "1"], self.env)
        self.last_click = ((x, y), time.monotonic())
        wait_until(answered, timeout, what, interval=0.01)
        return time.monotonic() - released

    def centre(self, accessible):
        """The middle of an accessible object on the screen."""
        extents = accessible.queryComponent().getExtents(self.atspi.DESKTOP_COORDS)
        check(extents.width > 0 and extents.height > 0,
              f"{accessible.name!r} has no place on the screen")
        return extents.x + extents.width // 2, extents.y + extents.height // 2

    def click(self, accessible):
        """Clicks the middle of an accessible object on the screen."""
        self.click_at(*self.centre(accessible))

    def key(self, *combos):
        run_tool(["xdotool", "key", "--delay", "30", *combos], self.env)

    def type_text(self, text):
        run_tool(["xdotool", "type", "--delay", "30", text], self.env)

    def screenshot(self, path):
        run_tool(["import", "-window", "root", path], self.env, timeout=20)
        return path

    # -- the accessibility tree -----------------------------------------------------------------

    def application(self, pid):
        """The accessible application of the process, or None while it has not registered."""
        desktop = self.atspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            app = desktop.getChildAtIndex(index)
            if app is not None and app.get_process_id() == pid:
                return app
        return None

    def active_window(self):
        """The X window id of the active window, as the window manager says, or None."""
        text = run_tool(["xprop", "-root", "_NET_ACTIVE_WINDOW"], self.env).stdout
        match = re.search(r"window id # (0x[0-9a-f]+)", text)
        return int(match.group(1), 16) if match and int(match.group(1), 16) else None

    def window_ids(self, pid):
        """X window ids of the top-level windows of the process, as the window manager lists them."""
        listing = run_tool(["wmctrl", "-lp"], self.env).stdout
        return [line.split()[0] for line in listing.splitlines()
                if len(line.split()) > 2 and line.split()[2] == str(pid)]


def fresh(accessible):
    """The object with its cached properties dropped, so that names and children are read anew."""
    accessible.clear_cache()
    return accessible


def extents(accessible):
    box = accessible.queryComponent().getExtents(0)  # desktop coordinates
    return box.x, box.y, box.width, box.height


def children(accessible):
    fresh(accessible)
    return [accessible.getChildAtIndex(i) for i in range(accessible.childCount)]


def descendants(accessible, role_name, name=None, depth=8):
    """Objects below `accessible` with the role (and name), depth first, in screen order."""
    found = []
    if depth == 0:
        return found
    for child in children(accessible):
        if child is None:
            continue
        if child.getRoleName() == role_name and (name is None or child.name == name):
            found.append(child)
        found.extend(descendants(child, role_name, name, depth - 1))
    return found


def the_one(accessible, role_name, name=None):
    found = descendants(accessible, role_name, name)
    check(len(found) == 1, f"expected one {role_name} {name or ''}, found {len(found)}")
    return found[0]


class Program:
    """One run of the program on its own simulated cards, with its window read and driven."""

    def __init__(self, desktop, program, config, name, env=None, arguments=()):
        self.desktop = desktop
        folder = os.path.join(desktop.workdir, name)
        os.makedirs(folder, exist_ok=True)
        self.config_path = os.path.join(folder, "cards.conf")
        self.trace_path = os.path.join(folder, "trace.txt")
        self.stderr_path = os.path.join(folder, "stderr.txt")
        with open(self.config_path, "w") as file:
            file.write(config)
        self.env = dict(desktop.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb",
                        QUORVEL_SIM_CONFIG=self.config_path, QUORVEL_SIM_TRACE=self.trace_path)
        self.env.update(env or {})
        with open(self.stderr_path, "wb") as errors:
            self.process = subprocess.Popen([program, *arguments], env=self.env,
                                            stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=errors,
                                            preexec_fn=_own_group_dying_with_us)
        desktop.processes.append(self.process)
        desktop.programs.append(self)
        self.app = None
        self.frame = None

    @property
    def pid(self):
        return self.process.pid

    def show(self, timeout=20):
        """Waits for the main window on the screen and in the accessibility tree, and makes it the
        active window."""
        self.appear(timeout)
        self.accessible_window(timeout)
        # Keys go to the focused window; make it this one.
        run_tool(["wmctrl", "-i", "-a", self.window_id], self.env)
        wait_until(lambda: self.frame.getState().contains(self.desktop.atspi.STATE_ACTIVE), 10,
                   "the window is active")
        self.ppis_edit = the_one(self.frame, "text")
        return self

    def accessible_window(self, timeout=20):
        """Waits for the main window in the accessibility tree, and finds its lists."""
        def window_ready():
            check(self.process.poll() is None,
                  f"the program ended with {self.process.returncode}: {self.stderr()}")
            self.app = self.app or self.desktop.application(self.pid)
            if self.app is None:
                return None
            # A plain top-level widget shows as a "filler"; a dialog-like one as a "frame".
            frames = [c for c in children(self.app) if c.name == "Quorvel"
                      and c.getRoleName() in ("frame", "filler", "window")]
            return frames[0] if frames else None
        self.frame = wait_until(window_ready, timeout, "the window \"Quorvel\" appears")
        self.device_list = self._list_in("Devices")
        self.sub_list = self._list_in("Subscriptions")
        return self

    def appear(self, timeout=20):
        """Waits for the main window in the window manager's list, leaving it as it showed. (A
        minimised window is not in the accessibility tree.)"""
        def listed():
            check(self.process.poll() is None,
                  f"the program ended with {self.process.returncode}: {self.stderr()}")
            return self.desktop.window_ids(self.pid)
        self.window_id = wait_until(listed, timeout, "the window \"Quorvel\" is listed")[0]
        return self

    def window_states(self):
        """The window's _NET_WM_STATE, as the window manager keeps it: names without the prefix."""
        text = run_tool(["xprop", "-id", self.window_id, "_NET_WM_STATE"], self.env).stdout
        return {name.strip().removeprefix("_NET_WM_STATE_")
                for name in text.partition("=")[2].split(",") if name.strip()}

    def _list_in(self, group):
        groups = [g for g in descendants(self.frame, "panel") + descendants(self.frame, "grouping")
                  if g.name == group]
        check(len(groups) == 1, f"expected one group {group!r}, found {len(groups)}")
        return the_one(groups[0], "list")

    def stderr(self):
        with open(self.stderr_path, errors="replace") as file:
            return file.read()

    def trace(self):
        with open(self.trace_path, errors="replace") as file:
            return parse_trace(file.read())

    # -- reading ---------------------------------------------------------------------------------

    def items(self, listbox):
        return children(listbox)

    def lines(self, listbox):
        return [fresh(item).name for item in self.items(listbox)]

    def line_count(self, listbox):
        # One call into the program, so that it shows the program's delay rather than the reader's.
        return fresh(listbox).childCount

    def selected(self, listbox):
        selected = self.desktop.atspi.STATE_SELECTED
        return [i for i, item in enumerate(self.items(listbox))
                if fresh(item).getState().contains(selected)]

    def button(self, caption):
        return the_one(self.frame, "push button", caption)

    def alerts(self):
        return [c for c in children(self.app) if c.getRoleName() == "alert"]

    def wait_alert(self, timeout=10):
        return wait_until(lambda: self.alerts(), timeout, "a message box appears")[0]

    def alert_text(self, alert):
        return [label.name for label in descendants(alert, "label") if label.name]

    def press_ok(self, alert):
        button = the_one(alert, "push button", "OK")
        atspi = self.desktop.atspi

        # A box is in the tree before the window manager has placed it: click only once it is
        # the active window and its button stays where it is.
        def placed():
            state = fresh(alert).getState()
            if not (state.contains(atspi.STATE_ACTIVE) and state.contains(atspi.STATE_SHOWING)):
                return False
            first = extents(fresh(button))
            time.sleep(0.1)
            return first == extents(fresh(button))
        wait_until(placed, 10, "the message box is placed and active")
        self.desktop.click(button)
        wait_until(lambda: not self.alerts(), 10, "the message box closes")

    # -- acting ----------------------------------------------------------------------------------

    def click_line(self, listbox, index):
        self.desktop.click(self.items(listbox)[index])
        wait_until(lambda: self.selected(listbox) == [index], 5, f"line {index} becomes selected")

    def subscribe(self, count=1):
        """Alt+S `count` times, each time waiting for the new line."""
        for _ in range(count):
            before = self.line_count(self.sub_list)
            self.desktop.key("alt+s")
            wait_until(lambda: self.line_count(self.sub_list) == before + 1, 10,
                       f"subscription line {before} appears")

    def set_ppis(self, text):
        self.desktop.click(self.ppis_edit)
        self.desktop.key("ctrl+a")
        self.desktop.type_text(text)
        wait_until(lambda: self.ppis_edit.queryText().getText(0, -1) == text, 5,
                   f"the PPIs box shows {text!r}")

    def close(self, timeout=20):
        """Closes the window as its close button does; the exit code."""
        run_tool(["wmctrl", "-i", "-c", self.window_id], self.env)
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TestFailure(f"the program did not end within {timeout} s of closing its window")

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise TestFailure("no VmRSS for the program")

    def stop(self):
        kill_group(self.process)

    def report(self):
        """What the run left behind, for the reader of a failure."""
        print(f"program {self.pid}, exit code {self.process.poll()}; stderr:\n{self.stderr()[-2000:]}")
        try:
            with open(self.trace_path, errors="replace") as file:
                print("last calls:\n" + "".join(file.readlines()[-12:]))
        except OSError as error:
            print(f"no trace: {error}")


# A card period no test outlasts. A test that ends a subscription and then expects no box gives
# its card this period, for a library that posts late: a notification posted after the unsubscribe
# has returned brings the not-found box (those still waiting when it returns are dropped).
SILENT_PERIOD = "period_ms=3600000"


def cards(*lines):
    """A configuration text of one `card ...` line per argument."""
    return "".join(f"card {line}\n" for line in lines)


def main(tests, add_arguments=None):
    """Runs the test functions in order, each as test(desktop, args); 0 when all pass."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--artifacts", default=tempfile.gettempdir(),
                        help="where screenshots of failures go")
    parser.add_argument("--deadline", type=int, default=170,
                        help="seconds after which the whole script gives up")
    parser.add_argument("--only", action="append", help="run only the tests of these names")
    if add_arguments:
        add_arguments(parser)
    args = parser.parse_args()

    def give_up(signum, _frame):
        raise TestFailure(f"stopped by signal {signum} (deadline of {args.deadline} s or a kill)")

    signal.signal(signal.SIGALRM, give_up)
    signal.signal(signal.SIGTERM, give_up)
    signal.alarm(args.deadline)

    failures = []
    desktop = Desktop()
    try:
        desktop.start()
        for test in tests:
            if args.only and test.__name__ not in args.only:
                continue
            started = time.monotonic()
            print(f"--- {test.__name__}", flush=True)
            try:
                test(desktop, args)
                print(f"PASS {test.__name__} ({time.monotonic() - started:.1f} s)", flush=True)
            except Exception:  # noqa: BLE001 - one failing test must not stop the others
                failures.append(test.__name__)
                traceback.print_exc()
                try:
                    shot = desktop.screenshot(os.path.join(args.artifacts,
                                                           f"failed-{test.__name__}.png"))
                    print(f"screenshot: {shot}")
                except Exception as error:  # noqa: BLE001
                    print(f"no screenshot: {error}")
                for program in desktop.programs:
                    program.report()
                print(f"FAIL {test.__name__} ({time.monotonic() - started:.1f} s)", flush=True)
            finally:
                desktop.programs.clear()
                # A test leaves no program behind, whatever happened.
                for process in desktop.processes[desktop.infrastructure:]:
                    kill_group(process)
                del desktop.processes[desktop.infrastructure:]
    except Exception:  # noqa: BLE001
        traceback.print_exc()
        failures.append("desktop")
    finally:
        signal.alarm(0)
        desktop.stop()
    print(f"{len(failures)} failed: {', '.join(failures)}" if failures else "all passed")
    return 1 if failures else 0
