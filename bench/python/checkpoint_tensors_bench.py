#!/usr/bin/python3
"""Checkpoint.get_tensors and set_tensors of 16 and 64 MiB of weights on the
simulated device, against torch.clone and Tensor.copy_ of the same bytes
measured in the same run. Goal: each at most 1.5x its peer, and from 16 to
64 MiB (4x the bytes) each grows at most 4.4x.

    LVU_BUILD_DIR=build /usr/bin/python3 bench/python/checkpoint_tensors_bench.py [repetitions]
"""

import json
import os
import pathlib
import statistics
import struct
import subprocess
import sys
import tempfile
import time

BUILD = pathlib.Path(os.environ.get("LVU_BUILD_DIR", "build")).resolve()
MIB = 1 << 20
SHARDS = 8
# Weight name -> its size; each is cut into one shard per virtual node.
SIZES = {"w16": 16 * MIB, "w64": 64 * MIB}


def write_program(directory):
    symbols = [{"name": name, "shards": SHARDS, "elements": size // 4 // SHARDS} for name, size in SIZES.items()]
    symbols += [{"name": "x"}, {"name": "y"}]
    description = {"symbols": symbols, "vsnodes": SHARDS,
                   "graphs": [{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", *SIZES]}],
                   "parameters": {name: [name] for name in SIZES}}
    path = directory / "bench.dbn"
    subprocess.run([str(BUILD / "bin" / "mox-fixture-writer"), "plan", str(path), json.dumps(description)], check=True)
    return path


def write_checkpoint(directory):
    """Zero weights: the transfers, not the values, are measured."""
    checkpoint = directory / "ckpt"
    checkpoint.mkdir()
    header, offset = {}, 0
    for name, size in SIZES.items():
        header[name] = {"dtype": "F32", "shape": [size // 4], "data_offsets": [offset, offset + size]}
        offset += size
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    with open(checkpoint / "model.safetensors", "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        f.truncate(8 + len(text) + offset)
    return checkpoint


def median_seconds(call, repetitions):
    call()  # warm: first-touch page faults belong to neither side
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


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
    with tempfile.TemporaryDirectory() as temporary:
        directory = pathlib.Path(temporary)
        program, checkpoint_path = write_program(directory), write_checkpoint(directory)
        socket = directory / "qvml.sock"
        server = subprocess.Popen([str(BUILD / "bin" / "qvml-test-server"), str(socket), "Stackform QV4-16", "64", "16"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            assert server.stdout.readline().strip() == "ready"
            os.environ["QVML_SERVER"] = f"unix://{socket}"
            os.chdir(directory)  # the session writes its merged programs here
            sys.path.insert(0, str(BUILD / "python"))
            import torch
            import lvu_engine

            app = lvu_engine.DBN(str(program))
            checkpoint = app.load_checkpoint(str(checkpoint_path))
            results = {name: measure(torch, checkpoint, name, repetitions) for name in SIZES}
        finally:
            server.stdin.close()
            server.wait(timeout=30)
    for name, r in results.items():
        print(f"{SIZES[name] // MIB:3d} MiB: get_tensors {r['get_tensors'] * 1e3:8.2f} ms vs torch.clone "
              f"{r['torch.clone'] * 1e3:8.2f} ms = {r['get_tensors'] / r['torch.clone']:5.2f}x (goal 1.5x); "
              f"set_tensors {r['set_tensors'] * 1e3:8.2f} ms vs Tensor.copy_ {r['Tensor.copy_'] * 1e3:8.2f} ms = "
              f"{r['set_tensors'] / r['Tensor.copy_']:5.2f}x (goal 1.5x)")
    for operation, peer in (("get_tensors", "torch.clone"), ("set_tensors", "Tensor.copy_")):
        growth = results["w64"][operation] / results["w16"][operation]
        peer_growth = results["w64"][peer] / results["w16"][peer]
        print(f"16 -> 64 MiB: {operation} grows {growth:4.2f}x (goal 4.4x), {peer} {peer_growth:4.2f}x")


if __name__ == "__main__":
    main()
