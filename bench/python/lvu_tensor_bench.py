#!/usr/bin/python3
"""Assignment of a PyTorch tensor to an LVUTensor view (`view[:] = value`) on
the simulated device, of the view's own shape (the hot path), against the
same assignment of the value with a leading 1 more, which takes the whole
shape check, measured in the same run; for a 4 x 8 float32 weight, where a
call's checks weigh most, and a 1 MiB one. Limit: the same-shape assignment at
most 1.1x the other. Checkpoint.set_tensors of the same value (the
checkpoint's own write of the same bytes) and PyTorch's own assignment of the
same shapes are information.

    LVU_BUILD_DIR=build /usr/bin/python3 bench/python/lvu_tensor_bench.py [repetitions]
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "support"))
from session import device_session, write_plan_program  # noqa: E402
from timing import median_seconds  # noqa: E402
from verdicts import information_line, ratio_line  # noqa: E402

SHAPES = {"small": [4, 8], "large": [512, 512]}
DESCRIPTION = {"symbols": [{"name": name, "dtype": "FP32", "dims": dims} for name, dims in SHAPES.items()]
               + [{"name": "x"}, {"name": "y"}],
               "graphs": [{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", *SHAPES]}],
               "parameters": {name: [name] for name in SHAPES}}
# Each timed call is this many assignments, so that a 4 x 8 one is measured
# well above the clock's resolution.
CALLS = 100


def repeated(step):
    def call():
        for _ in range(CALLS):
            step()
    return call


def measure(torch, checkpoint, name, repetitions):
    view = checkpoint.get_tensor(name)
    value = torch.ones(SHAPES[name])
    leading = value[None]
    host = torch.empty_like(value)

    def same_shape():
        view[:] = value

    def leading_one():
        view[:] = leading

    def torch_assignment():
        host[:] = value

    return {
        "same shape": median_seconds(repeated(same_shape), repetitions) / CALLS,
        "a leading 1 more": median_seconds(repeated(leading_one), repetitions) / CALLS,
        "set_tensors": median_seconds(repeated(lambda: checkpoint.set_tensors({name: value})), repetitions) / CALLS,
        "torch": median_seconds(repeated(torch_assignment), repetitions) / CALLS,
    }


def main():
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    with device_session(lambda directory: write_plan_program(directory, DESCRIPTION)) as (torch, lvu_engine, program):
        checkpoint = lvu_engine.DBN(str(program)).create_dummy_checkpoint()
        results = {name: measure(torch, checkpoint, name, repetitions) for name in SHAPES}
    for name, r in results.items():
        shape = " x ".join(map(str, SHAPES[name]))
        print(f"{shape}: view[:] = value {r['same shape'] * 1e6:8.2f} us, with a leading 1 more "
              f"{r['a leading 1 more'] * 1e6:8.2f} us; set_tensors {r['set_tensors'] * 1e6:8.2f} us; "
              f"PyTorch's own assignment {r['torch'] * 1e6:8.2f} us")
    for name, r in results.items():
        shape = " x ".join(map(str, SHAPES[name]))
        print(ratio_line(f"{shape}: view[:] = value over a leading 1 more", r["same shape"] / r["a leading 1 more"],
                         1.1))
        print(information_line(f"{shape}: view[:] = value over set_tensors", r["same shape"] / r["set_tensors"],
                               "the view's copy keeps a private copy of the bytes, set_tensors does not"))
        print(information_line(f"{shape}: view[:] = value over PyTorch's own assignment",
                               r["same shape"] / r["torch"], "a device copy, which PyTorch's host copy does not make"))


if __name__ == "__main__":
    main()
