"""The module in a multi-process job: `mpiexec.mpich -n N` runs
scale_out_job.py, whose rank 0 leads and whose other ranks become the
follower program, in mock mode. The job passes only when mpiexec exits 0 and
every rank left its completion marker (a rank that ends early can leave
mpiexec exiting 0)."""

import json
import os
import pathlib
import subprocess

import pytest

from checkpoint_files import float32_bytes, write_safetensors
from conftest import PYTHON, build_dir

JOB = pathlib.Path(__file__).resolve().parent / "scale_out_job.py"
TIMEOUT_SECONDS = 120
# Every job size below divides the virtual nodes, and every symbol has one
# shard per virtual node, so every process holds part of each.
VSNODES = 12
ELEMENTS = 2  # per shard: 24 float32 values in all
PROGRAM = {"symbols": [{"name": name, "shards": VSNODES, "elements": ELEMENTS} for name in ("x", "y", "w")],
           "graphs": [{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", "w"]}],
           "parameters": {"w": ["w"]}, "vsnodes": VSNODES}


def job_files(directory):
    program = directory / "m.dbn"
    subprocess.run([str(build_dir() / "bin" / "mox-fixture-writer"), "plan", str(program), json.dumps(PROGRAM)],
                   check=True)
    checkpoint = directory / "ckpt"
    checkpoint.mkdir()
    weights = [float(i) for i in range(VSNODES * ELEMENTS)]
    write_safetensors(checkpoint / "model.safetensors", {"w": ("F32", [len(weights)], float32_bytes(weights))})
    return program, checkpoint


# (job size, environment of every rank): a good run; a run every follower fails.
JOBS = [(2, {}), (3, {}), (4, {}), (3, {"QV_FOLLOWER_FAIL_KIND": "8"})]


@pytest.mark.parametrize("ranks, extra", JOBS)
def test_leader_and_followers_end_normally(tmp_path, ranks, extra):
    program, checkpoint = job_files(tmp_path)
    markers = tmp_path / "markers"
    markers.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PMI_", "QVML_", "TORCH_LVU_", "KIVO_RUNTIME_"))}
    # The followers inherit mock mode from the launcher's environment.
    env.update(PYTHONPATH=str(build_dir() / "python"), KIVO_RUNTIME_MOCK="qv4", QV_MPI_MARKER_DIR=str(markers), **extra)
    command = ["mpiexec.mpich", "-n", str(ranks), PYTHON, "-B", str(JOB), str(build_dir() / "bin" / "mox-follower"),
               str(program), str(checkpoint)]
    try:
        job = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired as timeout:
        pytest.fail(f"the job did not end within {TIMEOUT_SECONDS} s\n{timeout.stdout}\n{timeout.stderr}")
    missing = [r for r in range(ranks) if not (markers / f"rank{r}.done").exists()]
    assert job.returncode == 0 and not missing, (
        f"mpiexec exited {job.returncode}; ranks without a completion marker: {missing}\n"
        f"stdout:\n{job.stdout}\nstderr:\n{job.stderr}")
