"""The timing rules every benchmark shares.

A figure compares a native operation with a plain-Python version of the same
algorithm, both driven through the same collaborators, so that only the
module's own work differs. Each contender is a callable `run(n)` that does
`n` operations. Before timing, the figure's `check` compares what the two
sides produce; then the harness picks `n` so that one run of the plain side
takes about `target` seconds, warms both sides up, and times `rounds` rounds
in alternating order (native, plain, plain, native, ...), so that neither
side always runs on a warmer or a colder machine. A floor, where one exists,
is timed in the same rounds.

Figures are medians of the per-round ratios (native time / plain time, or
native time / floor time): below 1 the native side is faster. Beside each
median stand the first and third quartiles of the same ratios, its spread: a
median whose quartiles straddle the goal is not yet a steady answer."""
import gc
import statistics
import time

ROUNDS = 21
TARGET = 0.012  # seconds one plain run should take


class Figure:
    """One measured comparison.

    group: the native module's short name (what `run.py <module>` picks).
    native, plain, floor: callables run(n); floor is optional.
    goal: the largest acceptable median ratio.
    against: "plain" (goal on native/plain) or "floor" (goal on native/floor).
    check: called once before timing; raises when the two sides disagree.
    n: a fixed operation count (else calibrated); rounds: overrides ROUNDS.
    """

    def __init__(self, group, name, native, plain, goal=1.0, floor=None, against="plain", check=None, n=None,
                 rounds=None, target=None, note=None, setup=None, teardown=None):
        self.name = name
        self.native = native
        self.plain = plain
        self.goal = goal
        self.floor = floor
        self.against = against
        self.check = check
        self.n = n
        self.rounds = rounds
        self.target = target
        self.note = note
        self.setup = setup
        self.teardown = teardown
        self.group = group  # the native module's short name


class Result:
    def __init__(self, figure, n, times):
        self.figure = figure
        self.n = n
        self.times = times

    def ratios(self, other):
        return [a / b for a, b in zip(self.times["native"], self.times[other])]

    def best(self, other):
        return min(self.times["native"]) / min(self.times[other])

    def median(self, other):
        return statistics.median(self.ratios(other))

    def quartiles(self, other):
        """(first, third) quartile of the per-round ratios."""
        ratios = self.ratios(other)
        if len(ratios) < 2:
            return ratios[0], ratios[0]
        first, _, third = statistics.quantiles(ratios, n=4, method="inclusive")
        return first, third

    @property
    def decisive(self):
        return self.median(self.figure.against)

    @property
    def holds(self):
        return self.decisive <= self.figure.goal


def _timed(run, n):
    start = time.perf_counter()
    run(n)
    return time.perf_counter() - start


def calibrate(run, target):
    n = 1
    while True:
        elapsed = _timed(run, n)
        if elapsed >= target or n >= 1 << 24:
            return n
        # Grow towards the target without overshooting it by much.
        factor = target / elapsed if elapsed > 0 else 100
        n = max(n + 1, int(n * min(max(factor, 1.5), 100)))


def measure(figure, rounds=None, scale=1.0):
    if figure.setup:
        figure.setup()
    try:
        if figure.check:
            figure.check()
        contenders = {"native": figure.native, "plain": figure.plain}
        if figure.floor:
            contenders["floor"] = figure.floor
        target = (figure.target or TARGET) * scale
        n = figure.n or calibrate(figure.plain, target)
        rounds = rounds or figure.rounds or ROUNDS
        for run in contenders.values():  # warm-up
            run(n)
        order = list(contenders)
        times = {name: [] for name in contenders}
        gc_was_enabled = gc.isenabled()
        gc.collect()
        gc.disable()  # a collection lands on whichever side happens to run
        try:
            for round_ in range(rounds):
                for name in order if round_ % 2 == 0 else order[::-1]:
                    times[name].append(_timed(contenders[name], n))
                gc.collect()
        finally:
            if gc_was_enabled:
                gc.enable()
        return Result(figure, n, times)
    finally:
        if figure.teardown:
            figure.teardown()


def _unit(seconds):
    if seconds >= 1e-3:
        return "%8.2f ms" % (seconds * 1e3)
    if seconds >= 1e-6:
        return "%8.2f us" % (seconds * 1e6)
    return "%8.1f ns" % (seconds * 1e9)


def report(result):
    figure = result.figure
    print("%s: %s" % (figure.group, figure.name))
    print("  n = %d a run, %d rounds" % (result.n, len(result.times["native"])))
    for name, seconds in result.times.items():
        print("  %-7s best %s  median %s  (%s per n)"
              % (name, _unit(min(seconds)), _unit(statistics.median(seconds)),
                 _unit(statistics.median(seconds) / result.n)))
    others = ["plain"] + (["floor"] if figure.floor else [])
    for other in others:
        goal = ""
        if other == figure.against:
            goal = "   goal <= %.2f: %s" % (figure.goal, "holds" if result.holds else "FAILS")
        print("  native/%-5s best %.2f  median %.2f  quartiles %s%s"
              % (other, result.best(other), result.median(other), _spread(result.quartiles(other)), goal))
    if figure.note:
        print("  (%s)" % figure.note)
    print(flush=True)


def _spread(quartiles):
    return "%.2f-%.2f" % quartiles


def summary(results, failures=()):
    rows = []
    for r in results:
        f = r.figure
        rows.append(("%s: %s" % (f.group, f.name), "%.2f" % r.decisive, _spread(r.quartiles(f.against)),
                     "<= %.2f x %s" % (f.goal, f.against), "yes" if r.holds else "NO"))
    for name, why in failures:
        rows.append((name, "-", "-", "-", "ERROR: " + why))
    width = max([len(row[0]) for row in rows] + [6])
    print("%-*s  %6s  %-11s  %-16s  %s" % (width, "figure", "median", "quartiles", "goal", "holds"))
    print("-" * (width + 49))
    for row in rows:
        print("%-*s  %6s  %-11s  %-16s  %s" % (width, row[0], row[1], row[2], row[3], row[4]))
    held = sum(1 for r in results if r.holds)
    print("\n%d of %d figures meet their goal" % (held, len(results)) +
          (", %d could not be measured" % len(failures) if failures else ""))


def loop(fn, *args):
    """run(n): calls fn(*args) n times."""
    def run(n):
        for _ in range(n):
            fn(*args)
    return run


def same(native, plain, what="results"):
    if native != plain:
        raise AssertionError("%s differ:\n  native %r\n  plain  %r" % (what, native, plain))
