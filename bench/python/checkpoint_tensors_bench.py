#!/usr/bin/python3
"""Checkpoint.get_tensors and set_tensors of 16 and 64 MiB of weights on the
simulated device, against Tensor.copy_ of the same bytes into a tensor made
once and reused, measured in the same run. Limit: each at most 1.5x its peer,
and from 16 to 64 MiB (4x the bytes) each grows at most 1.15x as much as its
peer.

get_tensors hands back memory that earlier results gave back, whose pages
are already in place, so its peer writes into pages in place too: a new
tensor per call (torch.clone) would pay the first touch of fresh pages,
which is the C library's cost and not the copy's.

    LVU_BUILD_DIR=build /usr/bin/python3 bench/python/checkpoint_tensors_bench.py [repetitions]
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "support"))
from session import loaded_checkpoint  # noqa: E402
from timing import median_seconds  # noqa: E402
from verdicts import growth_line, ratio_line  # noqa: E402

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
    # The simulated device reads pages never written as zeros without
    # copying them: the weight's bytes are written first, so reads copy them.
    checkpoint.set_tensors({name: source})
    return {
        "get_tensors": median_seconds(lambda: checkpoint.get_tensors([name]), repetitions),
        "set_tensors": median_seconds(lambda: checkpoint.set_tensors({name: source}), repetitions),
        "Tensor.copy_": median_seconds(lambda: target.copy_(source), repetitions),
    }


def main():
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with loaded_checkpoint(DESCRIPTION, SIZES) as (torch, app, checkpoint):
        results = {name: measure(torch, checkpoint, name, repetitions) for name in SIZES}
    for name, r in results.items():
        print(f"{SIZES[name] // MIB:3d} MiB: get_tensors {r['get_tensors'] * 1e3:8.2f} ms, set_tensors "
              f"{r['set_tensors'] * 1e3:8.2f} ms, Tensor.copy_ into a reused tensor {r['Tensor.copy_'] * 1e3:8.2f} ms")
    for operation in ("get_tensors", "set_tensors"):
        for name, r in results.items():
            print(ratio_line(f"{SIZES[name] // MIB:3d} MiB: {operation} / Tensor.copy_ into a reused tensor",
                             r[operation] / r["Tensor.copy_"], 1.5))
        growth = results["w64"][operation] / results["w16"][operation]
        peer_growth = results["w64"]["Tensor.copy_"] / results["w16"]["Tensor.copy_"]
        print(growth_line(f"16 -> 64 MiB: {operation} grows", growth, "Tensor.copy_", peer_growth))


if __name__ == "__main__":
    main()
