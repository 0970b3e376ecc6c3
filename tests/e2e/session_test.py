"""A person's session with the program on the simulated cards: the card list at start, lines that
follow the interrupts, and closing the window with subscriptions still running."""

import re
import sys
import time

import desktop as d

LINE = re.compile(r"^(\d+): ((?:[0-9A-F]{2} )*)\((\d+)\) <([0-9A-F]+)>$")


def parse_line(text):
    """(card, bytes, count, identity) of a subscription line; fails on any other text."""
    match = LINE.match(text)
    d.check(match, f"not a subscription line: {text!r}")
    return (int(match.group(1)), match.group(2).split(), int(match.group(3)),
            int(match.group(4), 16))


def successful(calls, function):
    return [arguments for name, arguments, result, _ in calls if name == function and result == 1]


def test_start_up_lists_the_cards(desktop, args):
    # Each kind of card text: a name, a failed query, no name, and a name with quotes and blanks.
    table = [
        ('name="Board A" id=0C52 ppis=2', "[0] Board A(0C52)"),
        ('name="Broken" id=77 query=fail', "[1] ???"),
        ("id=F00D", "[2] ???(F00D)"),
        (r'name="Rig \"7\" left" id=1A2B3C4D', '[3] Rig "7" left(1A2B3C4D)'),
        ('name="x" id=5', "[4] x(0005)"),
    ]
    program = d.Program(desktop, args.program, d.cards(*(card for card, _ in table)), "start-up")
    program.show()
    d.check(program.lines(program.device_list) == [line for _, line in table],
            f"device lines: {program.lines(program.device_list)}")
    d.check(program.selected(program.device_list) == [0],
            f"selected device lines: {program.selected(program.device_list)}")
    d.check(program.line_count(program.sub_list) == 0, "a subscription line at start")
    d.check(program.ppis_edit.queryText().getText(0, -1) == "1", "the PPIs box does not show 1")
    d.check(program.close() == 0, "exit code after closing")
    # Listing asks each card once and subscribes nothing.
    names = [name for name, *_ in program.trace()]
    d.check(names == ["GetNumCards"] + ["QueryCardInfo"] * len(table), f"calls: {names}")


def test_lines_follow_interrupts(desktop, args):
    program = d.Program(desktop, args.program, d.cards(
        'name="Board A" id=0C52 ppis=4 period_ms=100',
        'name="Board B" id=1A2B ppis=4 period_ms=100'), "interrupts")
    program.show()

    # Two subscriptions to card 0, then one of four PPIs to card 1.
    program.subscribe(2)
    program.click_line(program.device_list, 1)
    program.set_ppis("4")
    program.subscribe(1)
    lines = [parse_line(line) for line in program.lines(program.sub_list)]
    d.check([(card, len(data), count) for card, data, count, _ in lines]
            == [(0, 3, 1), (0, 3, 1), (1, 12, 4)], f"lines: {program.lines(program.sub_list)}")
    identities = [identity for *_, identity in lines]
    d.check(len(set(identities)) == 3, f"identities shared between lines: {identities}")

    # Every line moves on its own as its card interrupts.
    for index in range(3):
        first = program.lines(program.sub_list)[index]
        d.wait_until(lambda: program.lines(program.sub_list)[index] != first, 3,
                     f"line {index} changes after {first!r}")
    if args.screenshot:
        desktop.screenshot(args.screenshot)

    # The library was given a window and a context per subscription; the context is the identity
    # that the line shows.
    calls = successful(program.trace(), "IRQMsgSubscribeData")
    d.check([(c["card"], c["ppiCount"]) for c in calls] == [("0", "1"), ("0", "1"), ("1", "4")],
            f"subscribe calls: {calls}")
    d.check(len({c["window"] for c in calls}) == 3, f"window handles shared: {calls}")
    d.check(len({c["message"] for c in calls}) == 1, f"message numbers differ: {calls}")
    d.check([int(c["context"], 16) for c in calls] == identities,
            f"contexts {[c['context'] for c in calls]} against identities {identities}")
    d.check(program.close() == 0, "exit code after closing")


def test_closing_ends_every_subscription(desktop, args):
    program = d.Program(desktop, args.program, d.cards(
        'name="Zero" id=10 ppis=2 period_ms=200',
        f'name="One" id=11 ppis=2 {d.SILENT_PERIOD}',
        'name="Two" id=12 ppis=2 period_ms=200'), "closing")
    program.show()
    # Cards 0, 1, 2 and 0 again; ending the one on card 1 leaves a registry whose order is not
    # that of the cards, nor that of the window handles alone.
    for card in (0, 1, 2, 0):
        program.click_line(program.device_list, card)
        program.subscribe(1)
    made = successful(program.trace(), "IRQMsgSubscribeData")
    program.click_line(program.sub_list, 1)
    program.desktop.click(program.button("Unsubscribe"))
    d.wait_until(lambda: program.line_count(program.sub_list) == 3, 5,
                 "the line of card 1 goes")
    d.check([parse_line(line)[0] for line in program.lines(program.sub_list)] == [0, 2, 0],
            f"lines left: {program.lines(program.sub_list)}")
    before_close = len(program.trace())

    d.run_tool(["wmctrl", "-i", "-c", program.window_id], program.env)
    deadline = time.monotonic() + 20
    while program.process.poll() is None and time.monotonic() < deadline:
        # Shutdown reports nothing: a box here would also keep the program from ending.
        try:
            boxes = [alert.name for alert in program.alerts()]
        except Exception:  # noqa: BLE001 - the program may be gone in the middle of the read
            boxes = []
        d.check(not boxes, f"a box at shutdown: {boxes}")
        time.sleep(0.05)
    d.check(program.process.poll() == 0, f"exit code after closing: {program.process.poll()}")

    ended = program.trace()[before_close:]
    expected = [("IRQMsgUnsubscribe", {"card": made[i]["card"], "window": made[i]["window"]})
                for i in (0, 2, 3)]
    d.check([(name, arguments) for name, arguments, *_ in ended] == expected,
            f"calls at shutdown: {ended}, expected {expected}")


def add_arguments(parser):
    parser.add_argument("--screenshot", help="where to save a picture of the running window")


if __name__ == "__main__":
    sys.exit(d.main([test_start_up_lists_the_cards, test_lines_follow_interrupts,
                     test_closing_ends_every_subscription], add_arguments))
