"""Checkpoint directories and session scripts for the checkpoint, run and
output tests.

A checkpoint directory holds "model.safetensors" with the program's weights;
`write_safetensors` is a small writer of the format (an 8-byte little-endian
header length, a JSON header naming each tensor's type, shape and byte range,
then the bytes).
"""

import json
import subprocess
import struct
import textwrap

from conftest import build_dir

# fwd: y from x (and the weight w); bwd: x_grad from y. Every symbol holds
# four float32 values.
PROGRAM = dict(symbols=[{"name": name} for name in ("x", "y", "x_grad", "w")],
               graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", "w"]},
                       {"name": "bwd", "inputs": ["y"], "outputs": ["x_grad"], "uses": ["y", "x_grad", "w"]}],
               parameters={"w": ["w"]})

WEIGHTS = [1.5, -2.0, 3.25, 0.0]


def write_program(directory, description=PROGRAM, name="m"):
    """The program of a plan description (keys of mox-fixture-writer plan); its DBN path."""
    path = directory / f"{name}.dbn"
    subprocess.run([str(build_dir() / "bin" / "mox-fixture-writer"), "plan", str(path), json.dumps(description)],
                   check=True)
    return str(path)


def write_safetensors(path, tensors):
    """tensors: name -> (safetensors type, shape, bytes)."""
    header, data = {}, b""
    for name, (dtype, shape, raw) in tensors.items():
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    path.write_bytes(struct.pack("<Q", len(text)) + text + data)


def read_safetensors(path):
    """name -> (safetensors type, shape, bytes) of a file the library wrote."""
    raw = path.read_bytes()
    (length,) = struct.unpack("<Q", raw[:8])
    header = json.loads(raw[8:8 + length])
    header.pop("__metadata__", None)
    data = raw[8 + length:]
    return {name: (h["dtype"], h["shape"], data[h["data_offsets"][0]:h["data_offsets"][1]])
            for name, h in header.items()}


def float32_bytes(values):
    return struct.pack(f"<{len(values)}f", *values)


def checkpoint_dir(root, name="ckpt", weights=WEIGHTS):
    directory = root / name
    directory.mkdir()
    write_safetensors(directory / "model.safetensors", {"w": ("F32", [len(weights)], float32_bytes(weights))})
    return directory


# fwd: y = x + w, computed by the simulated device, with w placed in HBM.
HBM_ADD_PROGRAM = dict(symbols=[{"name": "x"}, {"name": "y"}, {"name": "w", "hbm": True}],
                       graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "w"],
                                "writes": [["y"]]}],
                       parameters={"w": ["w"]}, section="add_f32")


def two_in_one_block(directory, memcopy_bundle):
    """Setup lines of a child script on the simulated device: `d`, the swappable
    program of HBM_ADD_PROGRAM, and its checkpoints `one` (weights 1, 2, 3, 4)
    and `two` (100 each) in an HBM swap area of one 512-byte block, so each
    run displaces the other checkpoint's HBM copy, and both share IO memory."""
    program = write_program(directory, HBM_ADD_PROGRAM)
    first = checkpoint_dir(directory, "one", [1.0, 2.0, 3.0, 4.0])
    second = checkpoint_dir(directory, "two", [100.0] * 4)
    return f"""
        import torch
        import lvu_engine as e
        e.set_memcopy_bundle_path({memcopy_bundle!r})
        e.override_hbm_swap_area_size(512)
        d = e.DBN({program!r}, swappable=True)
        one, two = d.load_checkpoint({str(first)!r}), d.load_checkpoint({str(second)!r})
    """


def script(setup, body):
    """Python source: `setup` lines, then `body` lines, each block dedented."""
    return textwrap.dedent(setup) + "\n" + textwrap.dedent(body)


# Body lines that reach the simulated device's one live session through
# ctypes: `device` (its library), `session`, `Unit` (a hardware unit: kind
# 2 PMU, 3 PCU; virtual node, tile, row, column) and `fail_next_run_with(kind)`,
# which makes the next run fail while the device reports a hardware error of
# that kind ("parity", "tile 3").
DEVICE = """
    import ctypes, errno, os
    device = ctypes.CDLL("libc_zunta_runtime.so")
    device.zunta_sim_live_session.restype = ctypes.c_void_p
    device.zunta_sim_set_hw_error.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_char_p,
                                              ctypes.c_char_p, ctypes.c_uint32]

    class Unit(ctypes.Structure):
        _fields_ = [(name, ctypes.c_uint32) for name in ("kind", "vsnode_id", "tile_id", "row", "col")]

    device.zunta_sim_set_counter.argtypes = [ctypes.c_void_p, ctypes.POINTER(Unit), ctypes.c_uint32, ctypes.c_uint64]
    session = device.zunta_sim_live_session()
    assert session, "no single live session on the simulated device"

    def fail_next_run_with(kind):
        assert device.zunta_sim_set_hw_error(session, 1, kind, b"parity", b"tile 3", 9) == 0
        device.zunta_sim_fail_calls(b"zunta_run_schedule", 1, 1)  # ZUNTA_ERROR_INVALID_ARGUMENT
"""


def on_device(child, program, checkpoint, body, management_service, check=True, env=None):
    """Runs `body` with `e` (the module), `torch`, `d` and `d2` (two programs of
    the DBN file: all come before the first checkpoint) and `c` (a checkpoint of
    `d` loaded from `checkpoint`) on the simulated device."""
    setup = f"""
        import torch
        import lvu_engine as e
        d = e.DBN({program!r})
        d2 = e.DBN({program!r})
        c = d.load_checkpoint({str(checkpoint)!r})
    """
    return child.run(script(setup, body), mock=False, env={"QVML_SERVER": management_service, **(env or {})},
                     check=check)
