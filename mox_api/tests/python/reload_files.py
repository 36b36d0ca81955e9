"""The program and checkpoint directories of the failed-reload tests.

The program computes y = x + w1 + w2 + w3 node by node ("add_f32" on the
simulated device) over 12 virtual nodes; each weight is 1.5 MiB of float32,
one shard per node. A checkpoint directory holds each weight in a file of
its own, named by "model.safetensors.index.json" as the fixture writers
name sharded checkpoints. `write_directory` writes one, with one of its
files made faulty in one of the ways of `FAULTS` when asked.
"""

import json
import os
import struct
import subprocess

import torch

import ownership_model as om

ELEMENTS = 1 << 15  # per node: 128 KiB
SIZE = om.NODES * ELEMENTS
WEIGHTS = ("w1", "w2", "w3")
SHARDS = {name: f"model-0000{k + 1}-of-00003.safetensors" for k, name in enumerate(WEIGHTS)}
INDEX = "model.safetensors.index.json"


def memcopy_bundle(directory, build):
    """A bundle directory under `directory` holding the fixture writer's
    memory-copy program for the model's nodes, which swappable checkpoints
    copy their weights to DDR with."""
    bundle = directory / "bundle"
    bundle.mkdir()
    subprocess.run([str(build / "bin" / "mox-fixture-writer"), "memcopy",
                    str(bundle / f"memcopy_qv4_{om.NODES}_i1.dbn"), str(om.NODES)], check=True)
    return bundle


def description(swappable=False):
    """The plan of mox-fixture-writer; a swappable program keeps the weights in HBM."""
    return {"symbols": om._sharded(["x", "y"], ELEMENTS) + om._sharded(list(WEIGHTS), ELEMENTS, hbm=swappable)
                       + om._sharded(["t1", "t2"], ELEMENTS, user=False),
            "graphs": [om._graph("fwd", ["x"], ["y"], (["x", "w1"], "t1"), (["t1", "w2"], "t2"),
                                 (["t2", "w3"], "y"))],
            "parameters": {name: [name] for name in WEIGHTS}, "vsnodes": om.NODES, "section": "add_f32"}


def values(tag):
    return om.values(tag, SIZE)


def forward(x, weights):
    """fwd's y as torch computes it."""
    return x + weights["w1"] + weights["w2"] + weights["w3"]


def _header(name, dtype, shape, offsets):
    text = json.dumps({name: {"dtype": dtype, "shape": shape, "data_offsets": offsets}}).encode()
    return text + b" " * (-len(text) % 8)


def _file(path, name, tensor, dtype="F32", shape=None, offsets=None, data=None):
    raw = tensor.numpy().tobytes() if data is None else data
    text = _header(name, dtype, [tensor.numel()] if shape is None else shape,
                   [0, len(raw)] if offsets is None else offsets)
    path.write_bytes(struct.pack("<Q", len(text)) + text + raw)


def _truncated_header(path, name, tensor):
    text = _header(name, "F32", [tensor.numel()], [0, 4 * tensor.numel()])
    path.write_bytes(struct.pack("<Q", len(text)) + text[:len(text) // 2])


def _truncated_data(path, name, tensor):
    _file(path, name, tensor)
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - 4096)


def _bad_json(path, name, tensor):
    text = _header(name, "F32", [tensor.numel()], [0, 4 * tensor.numel()]).replace(b'"shape"', b'"shape" :,', 1)
    text += b" " * (-len(text) % 8)
    path.write_bytes(struct.pack("<Q", len(text)) + text + tensor.numpy().tobytes())


def _huge_header_length(path, name, tensor):
    path.write_bytes(struct.pack("<Q", 1 << 62) + _header(name, "F32", [tensor.numel()], [0, 16]))


def _directory(path, name, tensor):
    path.mkdir()


def _fifo(path, name, tensor):
    os.mkfifo(path)


# How a faulty file is written, by kind, and a phrase of the refusal it
# meets (the file's own message, below the reload's).
FAULTS = {
    "missing": (lambda path, name, tensor: None, "No such file or directory"),
    "empty": (lambda path, name, tensor: path.write_bytes(b""), "Failed to mmap safetensors file"),
    "truncated header": (_truncated_header, "has a header larger than the file"),
    "truncated data": (_truncated_data, "has invalid offsets"),
    "bad JSON": (_bad_json, "parse error"),
    "huge header length": (_huge_header_length, "has a header larger than the file"),
    "unsupported dtype": (lambda path, name, tensor: _file(path, name, tensor, dtype="U16"),
                          "Invalid or unsupported dtype: U16"),
    "shape too big": (lambda path, name, tensor: _file(path, name, torch.cat([tensor, tensor])),
                      "Cannot assign"),
    "shape too small": (lambda path, name, tensor: _file(path, name, tensor[:SIZE // 2]), "Cannot assign"),
    "shape of other rank": (lambda path, name, tensor: _file(path, name, tensor, shape=[om.NODES, ELEMENTS]),
                            "Cannot assign"),
    "bad offsets": (lambda path, name, tensor: _file(path, name, tensor, offsets=[0, 4 * SIZE - 4]),
                    "take 1572864 bytes"),
    "a directory": (_directory, "not a regular file"),
    "a FIFO": (_fifo, "not a regular file"),
}


def write_directory(directory, tags, fault=None, faulty=None):
    """A checkpoint directory of weights values(tag) for WEIGHTS, one file
    each and the index; the file of weight `faulty` written as FAULTS[fault]
    says. Returns the weights the good files hold."""
    directory.mkdir(parents=True)
    weights = {name: values(tag) for name, tag in zip(WEIGHTS, tags)}
    for name, tensor in weights.items():
        path = directory / SHARDS[name]
        if name == faulty:
            FAULTS[fault][0](path, name, tensor)
        else:
            _file(path, name, tensor)
    (directory / INDEX).write_text(json.dumps({"weight_map": SHARDS}))
    return weights
