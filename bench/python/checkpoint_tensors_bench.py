#!/usr/bin/python3
"""Checkpoint.get_tensors and set_tensors of 16 and 64 MiB of weights on the
simulated device, against torch.clone and Tensor.copy_ of the same bytes
measured in the same run. Goal: each at most 1.5x its peer, and from 16 to
64 MiB (4x the bytes) each grows at most 1.15x as much as its peer.

    LVU_BUILD_DIR=build /usr/bin/python3 bench/python/checkpoint_tensors_bench.py [repetitions]
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "support"))
from session import loaded_checkpoint  # noqa: E402
from timing import median_seconds  # noqa: E402
from verdicts import growth_line  # noqa: E402

MIB = 1 << 20
SHARDS = 8
# Weight name -> its size; each is cut into one shard per virtual node.
SIZES = {"w16": 16 * MIB, "w64": 64 * MIB}
DESCRIPTION = {"symbols": [{"name": name, "shards": SHARDS, "elements": size // 4 // SHARDS}
                           for name, size in SIZES.items()] + [{"name": "x"}, {"name": "y"}],
               "vsnodes": SHARDS,
               "graphs": [{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", *SIZES]}],
               "parameters": {name: [name] for name in SIZES}}


def measure(torch, checkpoint, name, repetitions):
    source = torch.ones(SIZES[name] // 4, dtype=torch.float32)
    target = torch.empty_like(source)
    return {
        "get_tensors": median_seconds(lambda: checkpoint.get_tensors([name]), repetitions),
        "torch.clone": median_seconds(lambda: source.clone(), repetitions),
        "set_tensors": median_seconds(lambda: checkpoint.set_tensors({name: source}), repetitions),
        "Tensor.copy_": median_seconds(lambda: target.copy_(source), repetitions),
    }


def main():
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with loaded_checkpoint(DESCRIPTION, SIZES) as (torch, app, checkpoint):
        results = {name: measure(torch, checkpoint, name, repetitions) for name in SIZES}
    for name, r in results.items():
        print(f"{SIZES[name] // MIB:3d} MiB: get_tensors {r['get_tensors'] * 1e3:8.2f} ms vs torch.clone "
              f"{r['torch.clone'] * 1e3:8.2f} ms = {r['get_tensors'] / r['torch.clone']:5.2f}x (goal 1.5x); "
              f"set_tensors {r['set_tensors'] * 1e3:8.2f} ms vs Tensor.copy_ {r['Tensor.copy_'] * 1e3:8.2f} ms = "
              f"{r['set_tensors'] / r['Tensor.copy_']:5.2f}x (goal 1.5x)")
    for operation, peer in (("get_tensors", "torch.clone"), ("set_tensors", "Tensor.copy_")):
        growth = results["w64"][operation] / results["w16"][operation]
        peer_growth = results["w64"][peer] / results["w16"][peer]
        print(growth_line(f"16 -> 64 MiB: {operation} grows", growth, peer, peer_growth))


if __name__ == "__main__":
    main()
