"""The simulated device's session for the Python benchmarks: a temporary
directory, the build's management-service stand-in, and the build's module."""

import contextlib
import json
import os
import pathlib
import struct
import subprocess
import sys
import tempfile

BUILD = pathlib.Path(os.environ.get("LVU_BUILD_DIR", "build")).resolve()


def write_plan_program(directory, description, name="bench.dbn"):
    path = directory / name
    subprocess.run([str(BUILD / "bin" / "mox-fixture-writer"), "plan", str(path), json.dumps(description)], check=True)
    return path


def write_zero_checkpoint(directory, sizes):
    """A checkpoint directory whose "model.safetensors" holds zero float32
    tensors of the given byte sizes (name -> size): the transfers, not the
    values, are measured."""
    checkpoint = directory / "ckpt"
    checkpoint.mkdir()
    header, offset = {}, 0
    for name, size in sizes.items():
        header[name] = {"dtype": "F32", "shape": [size // 4], "data_offsets": [offset, offset + size]}
        offset += size
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    with open(checkpoint / "model.safetensors", "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        f.truncate(8 + len(text) + offset)
    return checkpoint


@contextlib.contextmanager
def device_session(prepare):
    """Calls prepare(directory) in a temporary directory, starts the
    management service, imports torch and lvu_engine from the build and
    yields (torch, lvu_engine, whatever prepare answered)."""
    with tempfile.TemporaryDirectory() as temporary:
        directory = pathlib.Path(temporary)
        prepared = prepare(directory)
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

            yield torch, lvu_engine, prepared
        finally:
            server.stdin.close()
            server.wait(timeout=30)


@contextlib.contextmanager
def loaded_checkpoint(description, sizes):
    """The plan program of `description` and a checkpoint of it with zero
    weights of `sizes`, loaded on the simulated device; yields (torch, program,
    checkpoint)."""
    def prepare(directory):
        return write_plan_program(directory, description), write_zero_checkpoint(directory, sizes)

    with device_session(prepare) as (torch, lvu_engine, (program_path, checkpoint_path)):
        program = lvu_engine.DBN(str(program_path))
        yield torch, program, program.load_checkpoint(str(checkpoint_path))
