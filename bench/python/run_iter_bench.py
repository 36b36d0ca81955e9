#!/usr/bin/python3
"""Runs per second of DBN.run_iter against a loop of DBN.run plus the output
read, over one schedule whose input and output are 1 MiB each, on the
simulated device, both measured in the same run, with async_io False and
True. Goal: run_iter at least 1.3x the loop.

    LVU_BUILD_DIR=build /usr/bin/python3 bench/python/run_iter_bench.py [runs]
"""

import json
import pathlib
import struct
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "support"))
from session import device_session, write_plan_program  # noqa: E402

ELEMENTS = (1 << 20) // 4


def write_program(directory):
    description = {"symbols": [{"name": "x", "elements": ELEMENTS}, {"name": "y", "elements": ELEMENTS},
                               {"name": "w", "elements": ELEMENTS}],
                   "graphs": [{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", "w"]}],
                   "parameters": {"w": ["w"]}}
    return write_plan_program(directory, description)


def write_checkpoint(directory):
    checkpoint = directory / "ckpt"
    checkpoint.mkdir()
    size = ELEMENTS * 4
    text = json.dumps({"w": {"dtype": "F32", "shape": [ELEMENTS], "data_offsets": [0, size]}}).encode()
    text += b" " * (-len(text) % 8)
    with open(checkpoint / "model.safetensors", "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        f.truncate(8 + len(text) + size)
    return checkpoint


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
    with device_session(lambda directory: (write_program(directory), write_checkpoint(directory))) as session:
        torch, lvu_engine, (program, checkpoint_path) = session
        app = lvu_engine.DBN(str(program))
        checkpoint = app.load_checkpoint(str(checkpoint_path))
        results = measure(torch, app, checkpoint, runs)
    peer = results["run loop"]
    print(f"run + output read loop: {peer:8.1f} runs/s")
    for name in ("run_iter", "run_iter async_io"):
        print(f"{name}: {results[name]:8.1f} runs/s = {results[name] / peer:5.2f}x the loop (goal 1.3x)")


if __name__ == "__main__":
    main()
