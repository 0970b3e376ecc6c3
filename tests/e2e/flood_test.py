"""Cards that interrupt as fast as they can, with many subscriptions: the program's memory stays
bounded, its window goes on answering, and once the cards fall silent every line shows the bytes
of the last interrupt.

With --report FILE it also writes what it measured as JSON, for the benchmarks:
{"floods": [...]}, one object per flood it ran; the last is the one that counts (a flood that
ended too soon is run again with more interrupts). Each holds "interrupts_per_subscription" and
"card0_interrupts_per_subscription", "interrupts" (all cards together), "subscribe_seconds",
"flood_seconds" (from the last subscription until the cards fell silent), "rss_kib" ("start",
before the first subscription; "peak"; "end"; "growth" = peak - start), and the answers to clicks
on Unsubscribe in seconds, each from the release of the button until the accessibility tree shows
the list one line shorter (read every 10 ms): "flood_clicks_seconds" during the flood,
"silent_clicks_seconds" once the cards are silent."""

import json
import os
import sys
import time

import desktop as d

CARDS = 4
SUBSCRIPTIONS_PER_CARD = 4
PPIS = 4
# How long the flood is meant to last once every subscription is made.
FLOOD_SECONDS = 10
# Card 0's subscriptions ended by clicks during the flood, and as many lines ended the same way
# once the cards are silent; one of card 0's stays, so that the lines that settle include one
# whose card fell silent early.
CLICKS = SUBSCRIPTIONS_PER_CARD - 1
RSS_GROWTH_LIMIT_KIB = 64 * 1024
# A click still unanswered after this time, also during a flood, means a hung window; how long
# each click took is reported (flood_clicks_seconds), and scripts/bench holds it to its goal.
ANSWER_DEADLINE = 30.0
# Once the cards are silent, lines still without the last bytes after this time are stuck.
SETTLE_DEADLINE = 30.0
# A card thread that has used no processor time and made no context switch for this long has
# stopped interrupting: a thread at work switches at every round.
SILENCE = 0.5
# Interrupts per subscription of the first run. How many interrupts make ten seconds depends on
# the machine and its load; a flood that turns out much shorter is run again with more.
FIRST_INTERRUPTS = 800_000
MOST_INTERRUPTS = 100_000_000
RUNS = 3


def interrupt_bytes(interrupt, count):
    """The dump of the bytes that the simulated library writes at the given interrupt: byte i is
    interrupt * (2i + 1) + 0x35 * i, modulo 256."""
    return "".join(f"{(interrupt * (2 * i + 1) + i * 0x35) & 0xFF:02X} " for i in range(count))


class Threads:
    """The program's threads as /proc shows them: the card threads are those that start with the
    first subscription to each card, after the window is up, and that nobody named."""

    def __init__(self, pid):
        self.pid = pid
        self.before = set(self._ids())

    def _ids(self):
        return os.listdir(f"/proc/{self.pid}/task")

    def _name(self, tid):
        with open(f"/proc/{self.pid}/task/{tid}/comm") as comm:
            return comm.read().strip()

    def card_threads(self):
        # Qt names the threads it starts; the library's threads keep the program's name.
        program = self._name(self.pid)
        return sorted((tid for tid in set(self._ids()) - self.before
                       if self._name(tid) == program), key=int)

    def activity(self, tid):
        """Processor ticks and context switches so far: both stand still only when it waits."""
        with open(f"/proc/{self.pid}/task/{tid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        with open(f"/proc/{self.pid}/task/{tid}/status") as status:
            switches = sum(int(line.split()[1]) for line in status if "ctxt_switches" in line)
        return int(fields[11]) + int(fields[12]), switches


class Silence:
    """Watches threads until each has been still for SILENCE seconds."""

    def __init__(self, threads, tids):
        self.threads = threads
        now = time.monotonic()
        self.seen = {tid: (threads.activity(tid), now) for tid in tids}

    def sample(self):
        """Records activity; the tids that are still busy."""
        now = time.monotonic()
        busy = []
        for tid, (last, since) in self.seen.items():
            current = self.threads.activity(tid)
            if current != last:
                self.seen[tid] = (current, now)
            if now - self.seen[tid][1] < SILENCE:
                busy.append(tid)
        return busy

    def quiet_since(self):
        """When the last of the threads last did anything."""
        return max(since for _, since in self.seen.values())


def wait_silent(threads, tids, timeout, what, also=None):
    """Waits until every thread in `tids` is still; `also` runs at each round."""
    silence = Silence(threads, tids)
    deadline = time.monotonic() + timeout
    while silence.sample():
        if also:
            also()
        d.check(time.monotonic() < deadline, f"{what}: not within {timeout} s")
        time.sleep(0.05)
    return silence.quiet_since()


def flood_config(brief, interrupts):
    """Card 0 interrupts `brief` times per subscription, the others `interrupts` times."""
    return d.cards(*(f'name="Flood {card}" id={0xF100 + card:X} ppis={PPIS} period_ms=0 '
                     f'irqs={brief if card == 0 else interrupts}' for card in range(CARDS)))


def subscribe_all(program, each=lambda: None):
    """16 subscriptions, four per card, card by card, calling `each` after every one."""
    program.set_ppis(str(PPIS))
    for card in range(CARDS):
        program.click_line(program.device_list, card)
        for _ in range(SUBSCRIPTIONS_PER_CARD):
            program.subscribe(1)
            each()


class FloodTooShort(Exception):
    def __init__(self, lasted):
        super().__init__(f"the flood was over {lasted:.1f} s after the subscriptions")
        self.lasted = lasted


def unsubscribe_first(program, what):
    """Ends line 0's subscription with a click on Unsubscribe; the seconds from the release of the
    button until the accessibility tree shows the list one line shorter."""
    before = program.line_count(program.sub_list)
    program.click_line(program.sub_list, 0)
    return program.desktop.timed_click(
        program.button("Unsubscribe"),
        lambda: program.line_count(program.sub_list) == before - 1, ANSWER_DEADLINE, what)


def check_no_box(program, after):
    d.check(not program.alerts(),
            f"a box after {after}: {[program.alert_text(a) for a in program.alerts()]}")


def test_flood(desktop, args):
    interrupts = args.interrupts or FIRST_INTERRUPTS
    floods = []
    for run in range(1, RUNS + 1):
        try:
            floods.append(flood(desktop, args, interrupts, run))
            lasted = floods[-1]["flood_seconds"]
        except FloodTooShort as short:
            if run == RUNS or args.interrupts:
                raise d.TestFailure(f"{short}, before the window was tried")
            lasted = short.lasted
        if lasted >= args.flood_seconds / 2 or run == RUNS or args.interrupts:
            break
        interrupts = min(MOST_INTERRUPTS,
                         int(interrupts * min(args.flood_seconds / max(lasted, 0.5), 20)))
        print(f"the flood lasted {lasted:.1f} s after the subscriptions; again with more")
    if args.report:
        with open(args.report, "w") as report:
            json.dump({"floods": floods}, report, indent=1)


def flood(desktop, args, interrupts, run):
    """One flood; how long it lasted after the last subscription."""
    # Card 0 falls silent early, so that one of its subscriptions can be ended with the flood
    # going on and no notification of it still on its way.
    brief = max(interrupts // 50, 1000)
    print(f"flood: {interrupts} interrupts per subscription, {brief} on card 0")

    program = d.Program(desktop, args.program, flood_config(brief, interrupts), f"flood-{run}")
    program.show()
    threads = Threads(program.pid)
    rss = [program.rss_kib()]
    started = time.monotonic()
    subscribe_all(program, each=lambda: rss.append(program.rss_kib()))
    subscribed = time.monotonic()
    print(f"{subscribed - started:.1f} s: 16 subscriptions made")
    tids = threads.card_threads()
    d.check(len(tids) == CARDS, f"{len(tids)} card threads, expected {CARDS}")
    made = [arguments for name, arguments, result, _ in program.trace()
            if name == "IRQMsgSubscribeData" and result == 1]
    d.check(len(made) == CARDS * SUBSCRIPTIONS_PER_CARD, f"{len(made)} subscriptions made")

    # (b) The window answers during the flood. Card 0 fell silent while the other cards were
    # being subscribed; once its lines show its last interrupt, none of its notifications is still
    # on the way, and one of its subscriptions can be ended without a not-found box.
    wait_silent(threads, tids[:1], 30, "card 0 falls silent")
    last_of_brief = f"0: {interrupt_bytes(brief, 3 * PPIS)}({PPIS}) <"
    d.wait_until(lambda: all(line.startswith(last_of_brief) for line in
                             program.lines(program.sub_list)[:SUBSCRIPTIONS_PER_CARD]), 10,
                 "card 0's lines show its last interrupt")
    flood_clicks = []
    for _ in range(CLICKS):
        first = program.lines(program.sub_list)[0]
        d.check(first.startswith(last_of_brief), f"line 0 is not one of card 0's: {first!r}")
        flood_clicks.append(unsubscribe_first(
            program, "the line goes after a click on Unsubscribe during the flood"))
        at_answer = {tid: threads.activity(tid) for tid in tids[1:]}
        try:
            d.wait_until(lambda: any(threads.activity(tid) != at_answer[tid] for tid in at_answer),
                         SILENCE, "the flood goes on after the click")
        except d.TestFailure:
            program.stop()
            raise FloodTooShort(time.monotonic() - subscribed)
        print(f"{time.monotonic() - started:.1f} s: a click answered in "
              f"{flood_clicks[-1] * 1000:.0f} ms")
        check_no_box(program, "an unsubscribe during the flood")

    # (a) and (c): memory over the whole flood; the lines settle once it is over.
    # The first lines, card 0's first subscriptions, have gone.
    expected = [f"{m['card']}: "
                f"{interrupt_bytes(brief if m['card'] == '0' else interrupts, 3 * PPIS)}"
                f"({PPIS}) <{int(m['context'], 16):X}>" for m in made[CLICKS:]]
    silence = Silence(threads, tids)
    reads = []  # (when the read began, the lines read)
    deadline = time.monotonic() + 240
    while True:
        rss.append(program.rss_kib())
        busy = silence.sample()
        reads.append((time.monotonic(), program.lines(program.sub_list)))
        if not busy:
            break
        d.check(time.monotonic() < deadline, "the flood did not end within 240 s")
    # The last interrupt came before the sample that last saw a card thread at work; only reads
    # begun after it count, since during the flood a line can show the last bytes by chance.
    silent = silence.quiet_since()
    print(f"{silent - started:.1f} s: the cards fell silent")
    settled = set()
    while True:
        for began, lines in reads:
            if began >= silent and len(lines) == len(expected):
                settled |= {i for i, line in enumerate(lines) if line == expected[i]}
        if len(settled) == len(expected):
            break
        d.check(reads[-1][0] < silent + SETTLE_DEADLINE,
                f"lines without the last interrupt {SETTLE_DEADLINE} s after the cards fell "
                f"silent: {reads[-1][1]}, expected {expected}")
        reads = [(time.monotonic(), program.lines(program.sub_list))]
    rss.append(program.rss_kib())
    growth = max(rss) - rss[0]
    print(f"resident memory: {rss[0]} KiB at start, at most {max(rss)} KiB")
    d.check(growth < args.rss_growth_limit_mib * 1024,
            f"resident memory grew by {growth} KiB during the flood")

    # The same clicks with the cards silent: what a click costs without the flood.
    silent_clicks = [unsubscribe_first(program, "the line goes after a click on Unsubscribe once "
                                                "the cards are silent") for _ in range(CLICKS)]
    print(f"clicks answered in {', '.join(f'{s * 1000:.0f}' for s in flood_clicks)} ms during the "
          f"flood, {', '.join(f'{s * 1000:.0f}' for s in silent_clicks)} ms after it")
    check_no_box(program, "an unsubscribe after the flood")
    d.check(program.close() == 0, "exit code after closing")
    return {"interrupts_per_subscription": interrupts, "card0_interrupts_per_subscription": brief,
            "interrupts": SUBSCRIPTIONS_PER_CARD * (brief + (CARDS - 1) * interrupts),
            "subscribe_seconds": round(subscribed - started, 3),
            "flood_seconds": round(silent - subscribed, 3),
            "rss_kib": {"start": rss[0], "peak": max(rss), "end": rss[-1], "growth": growth},
            "flood_clicks_seconds": [round(s, 6) for s in flood_clicks],
            "silent_clicks_seconds": [round(s, 6) for s in silent_clicks]}


def add_arguments(parser):
    parser.add_argument("--interrupts", type=int,
                        help="interrupts per subscription, and no second run")
    parser.add_argument("--flood-seconds", type=float, default=FLOOD_SECONDS,
                        help="how long the flood is meant to last after the subscriptions; a "
                             "flood shorter than half of it is run again with more interrupts")
    parser.add_argument("--report", help="write what was measured to this file as JSON")
    parser.add_argument("--rss-growth-limit-mib", type=int, default=RSS_GROWTH_LIMIT_KIB // 1024,
                        help="how much the resident memory may grow during the flood")


if __name__ == "__main__":
    sys.exit(d.main([test_flood], add_arguments))
