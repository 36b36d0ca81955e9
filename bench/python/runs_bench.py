#!/usr/bin/python3
"""DBN.run plus the first read of its output, with 4 and 16 MiB inputs and
outputs, on the simulated device (the schedule computes y = x + w), against
torch.clone of the input and of the output's bytes measured in the same run.
Goal: at most 2x the peer, and from 4 to 16 MiB (4x the bytes) the run grows
at most 4.4x.

    LVU_BUILD_DIR=build /usr/bin/python3 bench/python/runs_bench.py [repetitions]
"""

import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "support"))
from session import loaded_checkpoint  # noqa: E402

MIB = 1 << 20
# Schedule name -> the bytes of its input, weight and output each.
SIZES = {"fwd4": 4 * MIB, "fwd16": 16 * MIB}


def graph_symbols(schedule):
    return {role: f"{role}{schedule[3:]}" for role in ("x", "y", "w")}


def description():
    symbols, graphs, parameters = [], [], {}
    for schedule, size in SIZES.items():
        s = graph_symbols(schedule)
        symbols += [{"name": name, "elements": size // 4} for name in s.values()]
        graphs.append({"name": schedule, "inputs": [s["x"]], "outputs": [s["y"]], "uses": [s["x"], s["w"]],
                       "writes": [[s["y"]]]})
        parameters[s["w"]] = [s["w"]]
    return {"symbols": symbols, "graphs": graphs, "parameters": parameters, "section": "add_f32"}


def median_seconds(call, repetitions):
    call()  # warm: first-touch page faults belong to neither side
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def measure(torch, app, checkpoint, schedule, repetitions):
    s = graph_symbols(schedule)
    x = torch.arange(SIZES[schedule] // 4, dtype=torch.float32)
    y = app.run(checkpoint, [x], schedule)[s["y"]]
    # The weights are zero: the output is the input, so the run really ran.
    assert torch.equal(y, x), f"{schedule}: the output is not x + w"

    def run_and_read():
        app.run(checkpoint, [x], schedule)[s["y"]]

    def clones():
        x.clone()
        y.clone()

    return {"run": median_seconds(run_and_read, repetitions), "clone": median_seconds(clones, repetitions)}


def main():
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    weights = {graph_symbols(schedule)["w"]: size for schedule, size in SIZES.items()}
    with loaded_checkpoint(description(), weights) as (torch, app, checkpoint):
        results = {schedule: measure(torch, app, checkpoint, schedule, repetitions) for schedule in SIZES}
    for schedule, r in results.items():
        print(f"{SIZES[schedule] // MIB:3d} MiB: run + first output read {r['run'] * 1e3:8.2f} ms vs torch.clone of "
              f"input and output {r['clone'] * 1e3:8.2f} ms = {r['run'] / r['clone']:5.2f}x (goal 2x)")
    growth = results["fwd16"]["run"] / results["fwd4"]["run"]
    peer_growth = results["fwd16"]["clone"] / results["fwd4"]["clone"]
    print(f"4 -> 16 MiB: run + first output read grows {growth:4.2f}x (goal 4.4x), torch.clone {peer_growth:4.2f}x")


if __name__ == "__main__":
    main()
