"""Names of any length in the files a user hands the module: a refusal quotes
a name from a safetensors header, a checkpoint index or a model's metadata by
its two ends, as the JSON library's quoted input is cut, instead of a message
as long as the name that a traceback prints in full."""

import json
import pathlib
import struct

from checkpoint_files import PROGRAM, float32_bytes, script, write_program
from conftest import cases_script

LONG = 1 << 20
HEAD, TAIL, WHOLE = 256, 96, 256 + 96 + 64


def cut(text):
    """The text as messages show it (ASCII here): whole, or its two ends."""
    if len(text) <= WHOLE:
        return text
    return f"{text[:HEAD]}... <{len(text) - HEAD - TAIL} bytes cut> ...{text[-TAIL:]}"


def header_file(path, header, data=b""):
    text = json.dumps(header).encode()
    path.write_bytes(struct.pack("<Q", len(text)) + text + data)


def checkpoint(root, name, header=None, index=None):
    directory = root / name
    directory.mkdir()
    weights = float32_bytes([1.0, 2.0, 3.0, 4.0])
    header_file(directory / "model.safetensors",
                header or {"w": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]}}, weights)
    if index is not None:
        (directory / "model.safetensors.index.json").write_text(json.dumps({"weight_map": index}))
    return directory


def metadata_program(root, name, edit):
    """The program of PROGRAM under its own name, its metadata changed by `edit`."""
    directory = root / name
    directory.mkdir()
    program = write_program(directory, PROGRAM)
    meta = pathlib.Path(program[:-len(".dbn")] + "_mox_meta.json")
    text = json.loads(meta.read_text())
    edit(text)
    meta.write_text(json.dumps(text))
    return program


def test_long_names_are_quoted_by_their_two_ends(child, tmp_path):
    name = "n" * LONG
    offsets = checkpoint(tmp_path, "offsets", header={
        "w": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]},
        name: {"dtype": "F32", "shape": [1], "data_offsets": [16, 20]}})
    dtype = checkpoint(tmp_path, "dtype", header={"w": {"dtype": name, "shape": [4], "data_offsets": [0, 16]}})
    shard = checkpoint(tmp_path, "shard", index={"w": name})
    leaving = checkpoint(tmp_path, "leaving", index={"w": "../" + name})

    def parameter_type(meta):
        meta["parameters"] = {"w": [{"name": "w", "type": name}]}

    def graph_without_argins(meta):
        meta["graphs"][name] = {"inputs": [], "outputs": []}

    # (id, call, what the refusal holds); the metadata's come first, before
    # a load starts the session.
    cases = [
        ("metadata target type", f"e.DBN({metadata_program(tmp_path, 'type', parameter_type)!r})",
         f'Found dbn target of type "{cut(name)}", but only values of "symbol" and "argin" are supported!'),
        ("metadata graph name", f"e.DBN({metadata_program(tmp_path, 'graph', graph_without_argins)!r})",
         f"Got metadata version 6with no argins in {cut(name)} graph"),
        ("header tensor name", f"d.load_checkpoint({str(offsets)!r})",
         f'Tensor "{cut(name)}" in safetensors file "{offsets}/model.safetensors" has invalid offsets!'),
        ("header dtype", f"d.load_checkpoint({str(dtype)!r})",
         f'Invalid or unsupported dtype: {cut(name)} (tensor "w" in "{dtype}/model.safetensors")'),
        ("index shard name", f"d.load_checkpoint({str(shard)!r})",
         f'Unable to open safetensors file "{cut(f"{shard}/{name}")}": File name too long'),
        ("index shard leaving the directory", f"d.load_checkpoint({str(leaving)!r})",
         f'Shard file name "{cut("../" + name)}" of the checkpoint index is absolute or leaves the checkpoint '
         "directory!"),
    ]
    child.run(script(f"""
        import lvu_engine as e
        d = e.DBN({write_program(tmp_path, PROGRAM)!r})
    """, cases_script([(label, f"""
        try:
            {call}
        except RuntimeError as error:
            text = str(error)
        else:
            raise AssertionError("accepted")
        assert {expected!r} in text, text[:2000]
        assert len(text) < 4096, len(text)
    """) for label, call, expected in cases])))
