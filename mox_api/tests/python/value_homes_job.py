#!/usr/bin/python3
"""A weight "v" of two 1 MiB shards on virtual nodes 0 and 1, loaded in a
job of two ranks (each holds one node) or in one process:

    mpiexec.mpich -n 2 /usr/bin/python3 value_homes_job.py BUILD ROOT USES...

For each USES (what the program's schedule reads of "v": "v", "v#0" or
"v#1") it prints one line: "loaded" and whether every value of "v" reads
back as written, or "refused" and the refusal's first line. In a job rank 0
leads, the other rank becomes the follower program, and each rank writes
"rank<r>.done" into QV_MPI_MARKER_DIR at its normal end.
"""

import json
import pathlib
import subprocess
import sys

build, root = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import job_rank  # noqa: E402

ranks = job_rank.start(build / "bin" / "mox-follower")

import torch  # noqa: E402

import lvu_engine  # noqa: E402
from checkpoint_files import write_safetensors  # noqa: E402

ELEMENTS = 1 << 18
values = torch.arange(2 * ELEMENTS, dtype=torch.float32) % 997 + 1
source = root / "src"
source.mkdir(parents=True, exist_ok=True)
write_safetensors(source / "model.safetensors", {"v": ("F32", [2 * ELEMENTS], values.numpy().tobytes())})
programs = []
for k, uses in enumerate(sys.argv[3:]):
    path = root / f"m{k}.dbn"
    subprocess.run([str(build / "bin" / "mox-fixture-writer"), "plan", str(path), json.dumps(dict(
        symbols=[{"name": "x"}, {"name": "y"}, {"name": "v", "shards": 2, "elements": ELEMENTS}], vsnodes=2,
        graphs=[{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", uses]}],
        parameters={"v": ["v"]}))], check=True)
    programs.append((uses, lvu_engine.DBN(str(path))))
for uses, program in programs:
    try:
        c = program.load_checkpoint(str(source))
    except RuntimeError as error:
        print("result", uses, "refused", str(error).splitlines()[0], flush=True)
        continue
    c.set_tensors({"v": values * 10})
    print("result", uses, "loaded", torch.equal(c.get_tensors(["v"])["v"], values * 10), flush=True)
    del c
job_rank.finish(ranks)
