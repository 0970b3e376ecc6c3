"""Faults as a person meets them: requests the library refuses, a PPI text that is no number, and a
driver library that is missing or incomplete."""

import os
import re
import shutil
import subprocess
import sys

import desktop as d


def answer_box(program, caption, text):
    """Waits for the box, checks its caption and text, and presses OK."""
    box = program.wait_alert()
    d.check(box.name == caption, f"box caption {box.name!r}, expected {caption!r}")
    d.check(program.alert_text(box) == [text],
            f"box text {program.alert_text(box)}, expected {[text]}")
    program.press_ok(box)


def test_refused_requests_are_reported(desktop, args):
    program = d.Program(desktop, args.program, d.cards(
        'name="Refuses" id=1 subscribe_error=5',
        'name="Sticky" id=2 period_ms=100 unsubscribe_error=4294967295',
        f'name="Good" id=3 {d.SILENT_PERIOD}'), "refusals")
    program.show()

    program.desktop.key("alt+s")
    answer_box(program, "IRQMsgSubscribeData Error", "Error 5 from IRQMsgSubscribeData.")
    d.check(program.line_count(program.sub_list) == 0, "a line for a refused subscription")

    program.click_line(program.device_list, 1)
    program.subscribe(1)
    program.click_line(program.sub_list, 0)
    program.desktop.key("alt+u")
    answer_box(program, "IRQMsgUnsubscribe Error", "Error 4294967295 from IRQMsgUnsubscribe.")
    # The refused subscription stays, and its card goes on interrupting it.
    sticky = program.lines(program.sub_list)
    d.check(len(sticky) == 1 and sticky[0].startswith("1: "), f"lines: {sticky}")
    d.wait_until(lambda: program.lines(program.sub_list)[0] != sticky[0], 3,
                 "the refused subscription's line changes")

    # The program goes on: another card subscribes, and its subscription ends at the button.
    program.click_line(program.device_list, 2)
    program.subscribe(1)
    program.click_line(program.sub_list, 1)
    program.desktop.click(program.button("Unsubscribe"))
    d.wait_until(lambda: program.line_count(program.sub_list) == 1, 5, "the line of card 2 goes")
    d.check(not program.alerts(), "a box after a granted unsubscribe")

    # At shutdown the refusal is not reported.
    d.check(program.close() == 0, "exit code after closing")
    name, arguments, result, error = program.trace()[-1]
    d.check((name, arguments["card"], result, error) == ("IRQMsgUnsubscribe", "1", 0, 4294967295),
            f"last call: {program.trace()[-1]}")


def installed_copy(desktop, args, folder, file_name, libraries):
    """The program under another file name in a folder of its own, with only `libraries` in the
    lib/ folder beside its bin/ folder, where its run path looks."""
    prefix = os.path.join(desktop.workdir, folder)
    os.makedirs(os.path.join(prefix, "bin"))
    os.makedirs(os.path.join(prefix, "lib"))
    for library in libraries:
        shutil.copy(library, os.path.join(prefix, "lib"))
    return shutil.copy(args.program, os.path.join(prefix, "bin", file_name))


def test_count_that_is_no_number(desktop, args):
    # The standard error box is captioned with the title taken from the program file's name.
    copy = installed_copy(desktop, args, "renamed", "QUORVEL.E2E",
                          [args.platform_library, args.driver_library])
    for program_file, title in ((args.program, "quorvel"), (copy, "Quorvel")):
        program = d.Program(desktop, program_file, d.cards('name="Board" id=1 ppis=4'),
                            f"count-{title}")
        program.show()
        program.set_ppis("abc")
        program.desktop.key("alt+s")
        answer_box(program, title, "'abc' is not a valid integer value.")
        d.check(program.line_count(program.sub_list) == 0, "a line for an unreadable count")
        d.check(all(name != "IRQMsgSubscribeData" for name, *_ in program.trace()),
                "the library was asked to subscribe an unreadable count")

        # Corrected, the same request goes through.
        program.set_ppis("2")
        program.subscribe(1)
        d.check(re.match(r"^0: (?:[0-9A-F]{2} ){6}\(2\) <[0-9A-F]+>$",
                         program.lines(program.sub_list)[0]),
                f"line: {program.lines(program.sub_list)}")
        d.check(program.close() == 0, "exit code after closing")


def test_driver_library_faults(desktop, args):
    # A copy whose lib/ folder holds the message layer but no driver library.
    lonely = installed_copy(desktop, args, "no-driver", "quorvel", [args.platform_library])
    env = dict(desktop.env, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    env.pop("LD_LIBRARY_PATH", None)
    cases = [
        ("missing", lonely, {}, ["libMIRDAX.so", "cannot be loaded"]),
        ("incomplete", args.program, {"LD_LIBRARY_PATH": args.incomplete_driver_dir},
         [os.path.join(args.incomplete_driver_dir, "libMIRDAX.so"),
          "lacks the function IRQMsgUnsubscribe"]),
    ]
    for case, program, extra, words in cases:
        try:
            run = subprocess.run([program], env=dict(env, **extra), capture_output=True,
                                 text=True, timeout=20, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            raise d.TestFailure(f"{case} driver library: the program did not end within 20 s")
        d.check(run.returncode == 2, f"{case} driver library: exit code {run.returncode}")
        for word in words:
            d.check(word in run.stderr, f"{case} driver library: {word!r} not in {run.stderr!r}")


def add_arguments(parser):
    parser.add_argument("--platform-library", required=True)
    parser.add_argument("--driver-library", required=True)
    parser.add_argument("--incomplete-driver-dir", required=True)


if __name__ == "__main__":
    sys.exit(d.main([test_refused_requests_are_reported, test_count_that_is_no_number,
                     test_driver_library_faults], add_arguments))
