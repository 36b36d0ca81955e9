"""The expert-model flow on the simulated device.

Three swappable experts share one device, with the "lru" strategy and an
HBM swap area that holds the weights of two of them. Each expert's program
places its weight in HBM; the session keeps every expert's weights in a DDR
home and gives two of them HBM places, so the third shares its place with
another and, when it runs, displaces that expert's copy and is copied in from
its home (the displaced one comes back the same way on its next run). Each
expert's program and checkpoint are written here; the experts run in a
sequence, every output is checked against x + w computed with torch, and
which experts hold HBM copies and the HBM bytes allocated are printed after
each run. The whole flow is profiled, and the profile (a trace-event JSON
file) is saved as expert_models_profile.json in the working directory, or
where --profile says; its path is printed. Exits 1 on any mismatch.

Run from the repository root after building (scripts/example.sh does both):

    PYTHONPATH=build/python /usr/bin/python3 examples/expert_models/expert_models.py [--profile PATH]
"""

import argparse
import contextlib
import json
import os
import pathlib
import struct
import subprocess
import sys
import tempfile

BUILD = pathlib.Path(os.environ.get("LVU_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
ELEMENTS = 4
WEIGHT_BLOCK = 512
EXPERTS = ["alpha", "beta", "gamma"]
SEQUENCE = ["alpha", "beta", "alpha", "gamma", "beta", "alpha"]


def fixture_writer(*args):
    subprocess.run([str(BUILD / "bin" / "mox-fixture-writer"), *args], check=True)


def write_expert_program(path):
    """An expert's program: schedule "fwd" reads x and the weight w and
    writes y = x + w (the simulated device computes sections named "add_f32"
    as the float32 sum of what they read); w lies in HBM, x and y in DDR."""
    description = {"symbols": [{"name": "x"}, {"name": "y"}, {"name": "w", "hbm": True}],
                   "graphs": [{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "w"],
                               "writes": [["y"]]}],
                   "parameters": {"w": ["w"]}, "section": "add_f32"}
    fixture_writer("plan", str(path), json.dumps(description))


def write_checkpoint(directory, weights):
    """A checkpoint directory: "model.safetensors" holding the float32 tensor w
    (an 8-byte little-endian header length, a JSON header, then the bytes)."""
    directory.mkdir()
    data = struct.pack(f"<{len(weights)}f", *weights)
    header = json.dumps({"w": {"dtype": "F32", "shape": [len(weights)], "data_offsets": [0, len(data)]}}).encode()
    header += b" " * (-len(header) % 8)
    (directory / "model.safetensors").write_bytes(struct.pack("<Q", len(header)) + header + data)


@contextlib.contextmanager
def management_service(socket):
    """The management-service stand-in of the simulated device (a 16-chip
    platform); sets QVML_SERVER for the session while it runs."""
    server = subprocess.Popen([str(BUILD / "bin" / "qvml-test-server"), str(socket), "Stackform QV4-16", "64", "16"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if server.stdout.readline().strip() != "ready":
            sys.exit("the management service did not start")
        os.environ["QVML_SERVER"] = f"unix://{socket}"
        yield
    finally:
        server.stdin.close()
        server.wait(timeout=30)


def saved_trace(path):
    """Whether the file holds a trace-event profile with events in it."""
    try:
        return bool(json.loads(path.read_text()).get("traceEvents"))
    except (OSError, ValueError):
        return False


def main(work, profile):
    bundle = work / "bundle"
    bundle.mkdir()
    fixture_writer("memcopy", str(bundle / "memcopy_qv4_1_i1.dbn"))
    weights = {name: [float(10 * i + k) for k in range(ELEMENTS)] for i, name in enumerate(EXPERTS, 1)}
    for name in EXPERTS:
        write_expert_program(work / f"{name}.dbn")
        write_checkpoint(work / f"{name}_ckpt", weights[name])

    import torch
    import lvu_engine

    lvu_engine.set_memcopy_bundle_path(str(bundle))
    lvu_engine.set_bitfile_strategy("lru")
    # The session places weights in 512-byte blocks: room for two experts'.
    lvu_engine.override_hbm_swap_area_size(2 * WEIGHT_BLOCK)
    lvu_engine.start_profile()

    programs = {name: lvu_engine.DBN(str(work / f"{name}.dbn"), swappable=True) for name in EXPERTS}
    checkpoints = {name: programs[name].load_checkpoint(str(work / f"{name}_ckpt")) for name in EXPERTS}

    mismatches = 0
    for step, name in enumerate(SEQUENCE):
        x = torch.arange(ELEMENTS, dtype=torch.float32) + step
        y = programs[name].run(checkpoints[name], [x], "fwd")["y"]
        expected = x + torch.tensor(weights[name])
        ok = torch.equal(y, expected)
        mismatches += not ok
        resident = [n for n in EXPERTS if checkpoints[n].has_hbm_copy()]
        print(f"run {step}: {name:5} y={y.tolist()} {'ok' if ok else f'MISMATCH, expected {expected.tolist()}'}"
              f" | in HBM: {', '.join(resident)} | HBM bytes: {lvu_engine.total_hbm_bytes_allocated()}")

    # run_iter runs the schedule ahead of the reader on a thread of its own;
    # it takes no inputs, so each run reads the x that the last run wrote.
    x = torch.full((ELEMENTS,), 0.5)
    programs["gamma"].run(checkpoints["gamma"], [x], "fwd")
    expected = x + torch.tensor(weights["gamma"])
    iterator = programs["gamma"].run_iter(checkpoints["gamma"], {}, "fwd", ["y"])
    for k in range(3):
        (y,) = next(iterator)
        ok = torch.equal(y, expected)
        mismatches += not ok
        print(f"run_iter {k}: gamma y={y.tolist()} {'ok' if ok else 'MISMATCH'}")
    del iterator

    lvu_engine.end_profile()
    # The profiler reports no file it cannot write, so the example looks
    # (and an earlier run's profile must not pass for this one's).
    if profile.is_file():
        profile.unlink()
    lvu_engine.save_profile(str(profile))
    if not saved_trace(profile):
        print(f"FAILED: no profile was written to {profile}")
        return 1
    print(f"profile saved to {profile} ({profile.stat().st_size} bytes)")
    return 1 if mismatches else 0


def arguments():
    parser = argparse.ArgumentParser(description="The expert-model flow on the simulated device.")
    parser.add_argument("--profile", type=pathlib.Path, default=pathlib.Path("expert_models_profile.json"),
                        help="where to save the profile (default: expert_models_profile.json in the working "
                             "directory)")
    return parser.parse_args()


if __name__ == "__main__":
    # Made absolute before the working directory changes.
    profile = pathlib.Path(os.path.abspath(arguments().profile))
    profile.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as temporary:
        work = pathlib.Path(temporary)
        os.chdir(work)  # the session writes its merged programs here
        with management_service(work / "qvml.sock"):
            sys.exit(main(work, profile))
