#!/usr/bin/python3
"""Runs per second of DBN.run_iter against a loop of DBN.run plus the output
read, over one schedule whose input and output are 1 MiB each, on the
simulated device, both measured in the same run, with async_io False and
True. Goal: run_iter at least 1.3x the loop.

    LVU_BUILD_DIR=build /usr/bin/python3 bench/python/run_iter_bench.py [runs]
"""

import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "support"))
from session import loaded_checkpoint  # noqa: E402

ELEMENTS = (1 << 20) // 4
DESCRIPTION = {"symbols": [{"name": "x", "elements": ELEMENTS}, {"name": "y", "elements": ELEMENTS},
                           {"name": "w", "elements": ELEMENTS}],
               "graphs": [{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", "w"]}],
               "parameters": {"w": ["w"]}}


def per_second(body, runs):
    body(2)  # warm
    start = time.perf_counter()
    body(runs)
    return runs / (time.perf_counter() - start)


def measure(torch, app, checkpoint, runs):
    x = torch.ones(ELEMENTS)
    app.run(checkpoint, [x], "fwd")  # the input is written once; the iterator writes none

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

    return {"run loop": per_second(loop, runs),
            "run_iter": per_second(iterated(False), runs),
            "run_iter async_io": per_second(iterated(True), runs)}


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    with loaded_checkpoint(DESCRIPTION, {"w": ELEMENTS * 4}) as (torch, app, checkpoint):
        results = measure(torch, app, checkpoint, runs)
    peer = results["run loop"]
    print(f"run + output read loop: {peer:8.1f} runs/s")
    for name in ("run_iter", "run_iter async_io"):
        print(f"{name}: {results[name]:8.1f} runs/s = {results[name] / peer:5.2f}x the loop (goal 1.3x)")


if __name__ == "__main__":
    main()
