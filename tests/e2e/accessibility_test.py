"""What a screen reader meets in the window: a frame named by its caption, every control that
takes the keyboard focus with its role and the name a person would speak, and the labels tied to
what they label."""

import sys

import desktop as d

# Every control that takes the focus, in the order the Tab key visits them: (role, name).
FOCUS_ORDER = [
    ("list", "Devices"),
    ("list", "Subscriptions"),
    ("text", "PPIs"),
    ("push button", "Subscribe"),
    ("push button", "Unsubscribe"),
]


def targets(accessible, relation):
    """(role, name) of the objects that `accessible` has the relation to."""
    found = []
    for entry in d.fresh(accessible).getRelationSet():
        if entry.getRelationType() == relation:
            found += [(entry.getTarget(i).getRoleName(), entry.getTarget(i).name)
                      for i in range(entry.getNTargets())]
    return found


def focusable_controls(accessible, atspi):
    """The objects below `accessible` that can take the focus, lines of lists left out."""
    found = []
    for child in d.children(accessible):
        if child is None or child.getRoleName() == "list item":
            continue
        if child.getState().contains(atspi.STATE_FOCUSABLE):
            found.append(child)
        found += focusable_controls(child, atspi)
    return found


def test_screen_reader_meets_named_controls(desktop, args):
    atspi = desktop.atspi
    program = d.Program(desktop, args.program, d.cards(
        f'name="Board A" id=0C52 {d.SILENT_PERIOD}', f'name="Board B" id=1A2B {d.SILENT_PERIOD}'),
        "accessibility")
    program.show()
    program.subscribe(1)

    window = d.fresh(program.frame)
    d.check((window.getRoleName(), window.name) == ("frame", "Quorvel"),
            f"the main window is a {window.getRoleName()!r} named {window.name!r}")

    # No control that takes the focus goes without a name or with a caption's "&".
    controls = [(c.getRoleName(), c.name) for c in focusable_controls(window, atspi)]
    d.check(sorted(controls) == sorted(FOCUS_ORDER), f"focusable controls: {controls}")

    # The Tab key visits each of them once, and each is focused with its name.
    def focused():
        return [(c.getRoleName(), c.name) for c in focusable_controls(window, atspi)
                if d.fresh(c).getState().contains(atspi.STATE_FOCUSED)]
    start = d.wait_until(focused, 5, "a control has the focus")
    d.check(start == [FOCUS_ORDER[0]], f"focus at start: {start}")
    visited = [start[0]]
    for step in range(1, len(FOCUS_ORDER) + 1):
        desktop.key("Tab")
        expected = FOCUS_ORDER[step % len(FOCUS_ORDER)]
        d.wait_until(lambda: focused() == [expected], 5, f"Tab {step} focuses {expected}")
        visited.append(expected)
    d.check(visited == FOCUS_ORDER + FOCUS_ORDER[:1], f"focus went {visited}")

    # The labels: each group box to its list, "PPIs" to the box it names, and back.
    for group in ("Devices", "Subscriptions"):
        boxes = d.descendants(window, "panel", group)
        d.check(len(boxes) == 1, f"groups named {group!r}: {len(boxes)}")
        d.check(targets(boxes[0], atspi.RELATION_LABEL_FOR) == [("list", group)],
                f"group {group!r} labels {targets(boxes[0], atspi.RELATION_LABEL_FOR)}")
    label = d.the_one(window, "label", "PPIs")
    d.check(targets(label, atspi.RELATION_LABEL_FOR) == [("text", "PPIs")],
            f"the label labels {targets(label, atspi.RELATION_LABEL_FOR)}")
    d.check(targets(program.ppis_edit, atspi.RELATION_LABELLED_BY) == [("label", "PPIs")],
            f"the PPIs box is labelled by {targets(program.ppis_edit, atspi.RELATION_LABELLED_BY)}")

    if args.screenshot:
        desktop.screenshot(args.screenshot)
    d.check(program.close() == 0, "exit code after closing")


if __name__ == "__main__":
    def add_arguments(parser):
        parser.add_argument("--screenshot", help="where the picture of the window goes")
    sys.exit(d.main([test_screen_reader_meets_named_controls], add_arguments))
