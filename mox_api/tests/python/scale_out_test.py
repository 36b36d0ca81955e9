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
CASES_JOB = pathlib.Path(__file__).resolve().parent / "scale_out_cases_job.py"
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


# (job size, environment of every rank): a good run, whose leader of 2 and 4
# ranks finalises MPI without stopping the followers first (its
# finalisation stops them); a run every follower fails.
FINALIZE_ONLY = {"QV_JOB_FINALIZE_ONLY": "1"}
JOBS = [(2, FINALIZE_ONLY), (3, {}), (4, FINALIZE_ONLY), (3, {"QV_FOLLOWER_FAIL_KIND": "8"})]


def run_job(directory, ranks, script, arguments, extra=None):
    """mpiexec's result; fails the test unless every rank ended normally."""
    markers = directory / "markers"
    markers.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PMI_", "QVML_", "TORCH_LVU_", "KIVO_RUNTIME_"))}
    # The followers inherit mock mode from the launcher's environment.
    env.update(PYTHONPATH=str(build_dir() / "python"), KIVO_RUNTIME_MOCK="qv4", QV_MPI_MARKER_DIR=str(markers),
               **(extra or {}))
    command = ["mpiexec.mpich", "-n", str(ranks), PYTHON, "-B", str(script), str(build_dir() / "bin" / "mox-follower"),
               *arguments]
    try:
        job = subprocess.run(command, cwd=directory, env=env, capture_output=True, text=True, timeout=TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired as timeout:
        pytest.fail(f"the job did not end within {TIMEOUT_SECONDS} s\n{timeout.stdout}\n{timeout.stderr}")
    missing = [r for r in range(ranks) if not (markers / f"rank{r}.done").exists()]
    assert job.returncode == 0 and not missing, (
        f"mpiexec exited {job.returncode}; ranks without a completion marker: {missing}\n"
        f"stdout:\n{job.stdout}\nstderr:\n{job.stderr}")
    return job


@pytest.mark.parametrize("ranks, extra", JOBS)
def test_leader_and_followers_end_normally(tmp_path, ranks, extra):
    program, checkpoint = job_files(tmp_path)
    run_job(tmp_path, ranks, JOB, [str(program), str(checkpoint)], extra)


# A 2-rank job of 12 virtual nodes: the leader holds nodes 0 to 5, the
# follower 6 to 11. Programs whose symbols lie on one process's nodes only.
UNUSED = ('DBN "{}" has corrupt metadata! The metadata specifies a symbol "z" but this symbol is not used by any of '
          "the DBN's schedules!")


def placed_program(vsnodes, unused=None):
    """x, y and w of 24 values each on the given nodes; "z", a checkpoint
    tensor no schedule uses, on node `unused` when given."""
    symbols = [{"name": name, "elements": 24, "vsnode": node} for name, node in zip("xyw", vsnodes)]
    parameters = {"w": ["w"]}
    if unused is not None:
        symbols.append({"name": "z", "elements": 24, "vsnode": unused})
        parameters["z"] = ["z"]
    return {"symbols": symbols, "parameters": parameters, "vsnodes": 12,
            "graphs": [{"name": "fwd", "inputs": ["x"], "outputs": ["y"], "uses": ["x", "y", "w"]}]}


PLACEMENTS = [
    # Everything on the leader's nodes: the follower's schedule touches none of it.
    ("runs", placed_program((0, 0, 0))),
    # The weight on the follower's nodes only, the input and output on the leader's.
    ("runs", placed_program((0, 0, 6))),
    # A checkpoint tensor that no process's schedules use stays corrupt metadata.
    ("refuses", placed_program((0, 0, 0), unused=6)),
    ("refuses", placed_program((0, 0, 0), unused=0)),
]


@pytest.mark.parametrize("case, description", PLACEMENTS)
def test_symbols_on_one_process_nodes(tmp_path, case, description):
    program = tmp_path / "m.dbn"
    subprocess.run([str(build_dir() / "bin" / "mox-fixture-writer"), "plan", str(program), json.dumps(description)],
                   check=True)
    checkpoint = tmp_path / "ckpt"
    checkpoint.mkdir()
    tensors = {"w": ("F32", [24], float32_bytes([float(i) for i in range(24)]))}
    if "z" in description["parameters"]:
        tensors["z"] = tensors["w"]
    write_safetensors(checkpoint / "model.safetensors", tensors)
    arguments = [case, str(program), str(checkpoint)]
    if case == "refuses":
        arguments.append(UNUSED.format(program))
    run_job(tmp_path, 2, CASES_JOB, arguments)


def test_idle_follower_leaves_the_core(tmp_path):
    """A follower waiting for the next request sleeps between its polls: its
    demand for a core (the time it ran or waited to run) while the leader
    asks nothing for 1.5 s is far below the whole core that a wait spinning
    in MPI takes, whatever else the machine runs."""
    job = run_job(tmp_path, 2, CASES_JOB, ["idle"])
    demand = float(job.stdout.split("idle demand:")[1].split()[0])
    assert demand < 0.3, job.stdout
