#!/usr/bin/python3
"""Runs per second of DBN.run_iter against a loop of DBN.run plus the output
read, both measured in the same run on the simulated device, with async_io
False and True. Limit: run_iter's time per result at most 0.77x the loop's
(at least 1.3x its runs per second).

The workload is a copy-and-add over 1 MiB: schedule "fwd" has one
instruction calling the section "add_f32", which the simulated device runs
as y = x + w over 262144 float32 values (x, y and the weight w 1 MiB each,
all in DDR), reading x and w from device memory and writing y back, so each
run takes device time of the order of the host's read of y. A result is the
1 MiB tensor y: the loop reads it after each run (DBN.run, then ["y"]),
run_iter hands it over per __next__ (read by its producer right after the
run, or with async_io by __next__). The input x is written once, before
anything is measured. Each of the three is measured over `runs` results
(1000 unless given) per round, one after the other, in 5 rounds; every
ratio is taken within a round and the median printed with the range.

    LVU_BUILD_DIR=build /usr/bin/python3 bench/python/run_iter_bench.py [runs]
"""

import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "support"))
from session import loaded_checkpoint  # noqa: E402
from verdicts import ratio_line  # noqa: E402

ELEMENTS = (1 << 20) // 4
DESCRIPTION = {"symbols": [{"name": "x", "elements": ELEMENTS}, {"name": "y", "elements": ELEMENTS},
                           {"name": "w", "elements": ELEMENTS}],
               "graphs": [{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "w"], "writes": [["y"]]}],
               "parameters": {"w": ["w"]}, "section": "add_f32"}


# Each round measures the three one after the other, and each ratio is
# taken within a round, so a change of the machine's load between rounds
# does not enter a ratio.
ROUNDS = 5
PEER = "run + output read loop"


def per_second(body, runs):
    body(2)  # warm
    start = time.perf_counter()
    body(runs)
    return runs / (time.perf_counter() - start)


def measure(torch, app, checkpoint, runs):
    x = torch.ones(ELEMENTS)
    # The input is written once (the iterator writes none); w is zero, so
    # every run answers x.
    assert torch.equal(app.run(checkpoint, [x], "fwd")["y"], x), "the device did not compute y = x + w"

    def loop(n):
        for _ in range(n):
            app.run(checkpoint, {}, "fwd")["y"]

    def iterated(async_io):
        def body(n):
            it = app.run_iter(checkpoint, {}, "fwd", ["y"], async_io)
            for _ in range(n):
                next(it)
            del it
        return body

    bodies = {PEER: loop, "run_iter": iterated(False), "run_iter async_io": iterated(True)}
    rates = {name: [] for name in bodies}
    for _ in range(ROUNDS):
        for name, body in bodies.items():
            rates[name].append(per_second(body, runs))
    return rates


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    with loaded_checkpoint(DESCRIPTION, {"w": ELEMENTS * 4}) as (torch, app, checkpoint):
        rates = measure(torch, app, checkpoint, runs)
    print(f"{PEER}: {statistics.median(rates[PEER]):8.1f} runs/s (median of {ROUNDS} rounds)")
    for name in ("run_iter", "run_iter async_io"):
        ratios = sorted(peer / mine for mine, peer in zip(rates[name], rates[PEER]))
        print(f"{name}: {statistics.median(rates[name]):8.1f} runs/s (rounds' time over the loop's "
              f"{ratios[0]:.2f}x to {ratios[-1]:.2f}x)")
        print(ratio_line(f"{name}: time per result over the loop's", statistics.median(ratios), 0.77))


if __name__ == "__main__":
    main()
