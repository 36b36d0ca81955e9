"""Scale-out jobs that move data on the simulated device: `mpiexec.mpich -n N`
runs scale_out_data_job.py with the management-service stand-in, whose
machine every rank shares, and every tensor the leader reads (outputs,
weights with get_tensors, intermediate tensors, what set_tensors wrote) must
equal, byte for byte, what one process reads running the same program and
checkpoint. The programs compute with sections "add_f32", node by node, so
every rank computes its own nodes' part; the values are checked against
torch too. The add program's jobs also compare what each instruction lists as
its intermediate outputs, runs in pieces that extract or overwrite them, a
set by the listed ids, and an earlier output read after another program's
run took its memory over (refused, as in one process). A run the leader
refuses for an uninitialized input (the second checkpoint's input, written
before the first checkpoint's run took the input memory back) runs on no
follower either: the first checkpoint's intermediate t is unchanged on every
rank. The memory case
compares every rank's shards after reloads (to another path, its own, the
first again, a file that lacks a weight, a missing directory), which outputs
go stale after another checkpoint's reload, HBM copy or failed run, and a
table of the calls a job refuses, each raising its refusal with nothing
changed. The tied case writes the tied weight's copies w and v by either
name and by a run's dict, and reads each copy back by its own name: every
rank's shards of both must change together. A job passes only when mpiexec exits 0 and every rank left its
completion marker."""

import json
import os
import pathlib
import subprocess

import pytest
import torch

from checkpoint_files import float32_bytes, write_safetensors
from conftest import PYTHON, build_dir

JOB = pathlib.Path(__file__).resolve().parent / "scale_out_data_job.py"
TIMEOUT_SECONDS = 120


def per_node(vsnodes, *steps):
    """The reads and writes of a schedule that makes each (operands, result)
    step on every node: one instruction per node and step, which reads the
    node's shards of the operands and writes its shard of the result."""
    reads, writes = [], []
    for operands, result in steps:
        for k in range(vsnodes):
            reads.append([f"{name}#{k}" for name in operands])
            writes.append([f"{result}#{k}"])
    return reads, writes


def sharded(names, vsnodes, elements, user=True):
    return [{"name": name, "shards": vsnodes, "elements": elements, "user": user} for name in names]


def graph(name, inputs, outputs, vsnodes, *steps):
    reads, writes = per_node(vsnodes, *steps)
    return {"name": name, "inputs": inputs, "outputs": outputs, "reads": reads, "writes": writes}


# Every job size of the add program divides its virtual nodes. Its weight w
# fills two symbols, w and v (as tied weights do): t = x + w, then y = t + v.
ADD_NODES = 12
ADD_ELEMENTS = 2  # per shard
ADD_FWD = graph("fwd", ["x"], ["y"], ADD_NODES, (["x", "w"], "t"), (["t", "v"], "y"))
ADD = {"symbols": sharded("xwvy", ADD_NODES, ADD_ELEMENTS) + sharded("t", ADD_NODES, ADD_ELEMENTS, user=False),
       "graphs": [ADD_FWD], "parameters": {"w": ["w", "v"]}, "vsnodes": ADD_NODES, "section": "add_f32"}
# The add program with an input of no elements on every node.
ZERO = dict(ADD, symbols=ADD["symbols"] + sharded(["z", "zy"], ADD_NODES, 0),
            graphs=[ADD_FWD, graph("zero", ["z"], ["zy"], ADD_NODES, (["z"], "zy"))])
# y = x + w + big, node by node; big holds 64 MiB in all.
BIG_NODES = 8
BIG_ELEMENTS = (64 << 20) // 4 // BIG_NODES
BIG = {"symbols": sharded("xwy", BIG_NODES, 1) + sharded(["big"], BIG_NODES, BIG_ELEMENTS),
       "graphs": [graph("fwd", ["x"], ["y"], BIG_NODES, (["x", "w", "big"], "y"))],
       "parameters": {"w": ["w"], "big": ["big"]}, "vsnodes": BIG_NODES, "section": "add_f32"}

# t = x + w, then y = t + w, with x, w, y and t (made by the compiler) whole
# on one virtual node of 12: node 0 (the leader's in every job) or node 6 (a
# follower's in jobs of 2 and 3, and none of the leader's).
PLACED_ELEMENTS = 24


def placed(vsnode):
    symbols = [{"name": name, "elements": PLACED_ELEMENTS, "vsnode": vsnode} for name in "xwy"]
    return {"symbols": symbols + [{"name": "t", "elements": PLACED_ELEMENTS, "vsnode": vsnode, "user": False}],
            "graphs": [graph("fwd", ["x"], ["y"], 1, (["x", "w"], "t"), (["t", "w"], "y"))],
            "parameters": {"w": ["w"]}, "vsnodes": 12, "section": "add_f32"}


PLACED_WEIGHTS = torch.arange(PLACED_ELEMENTS, dtype=torch.float32) * 0.5 + 0.25

# The add program with a second weight u, which the second checkpoint
# directory lacks.
# y = t + v + u.
MEMORY = dict(ADD, symbols=ADD["symbols"] + sharded("u", ADD_NODES, ADD_ELEMENTS),
              graphs=[graph("fwd", ["x"], ["y"], ADD_NODES, (["x", "w"], "t"), (["t", "v", "u"], "y"))],
              parameters={"w": ["w", "v"], "u": ["u"]})
U_WEIGHTS = torch.arange(ADD_NODES * ADD_ELEMENTS, dtype=torch.float32) * -3.0 - 1.0
B_WEIGHTS = torch.arange(ADD_NODES * ADD_ELEMENTS, dtype=torch.float32) * 2.0 + 9000.0
# Placed on node 6 as "placed 6" is, with an operand over the 64 MiB that the
# simulated device sums: its run fails there, after taking its memory.
HUGE_ELEMENTS = (64 << 20) // 4 + 1


def huge():
    description = placed(6)
    symbols = description["symbols"] + [{"name": "huge", "elements": HUGE_ELEMENTS, "vsnode": 6, "user": False}]
    return dict(description, symbols=symbols,
                graphs=[graph("fwd", ["x"], ["y"], 1, (["x", "w", "huge"], "y"))])

# Case -> (program, checkpoint tensors, elements of x, w and y).
WEIGHTS = torch.arange(ADD_NODES * ADD_ELEMENTS, dtype=torch.float32) * 0.5 + 0.25
CASES = {
    "add": (ADD, {"w": WEIGHTS}, ADD_NODES * ADD_ELEMENTS),
    "zero": (ZERO, {"w": WEIGHTS}, ADD_NODES * ADD_ELEMENTS),
    "placed 0": (placed(0), {"w": PLACED_WEIGHTS}, PLACED_ELEMENTS),
    "placed 6": (placed(6), {"w": PLACED_WEIGHTS}, PLACED_ELEMENTS),
    "big": (BIG, {"w": torch.arange(BIG_NODES, dtype=torch.float32) + 0.5,
                  "big": torch.arange(BIG_NODES * BIG_ELEMENTS, dtype=torch.float32)}, BIG_NODES),
    "memory": (MEMORY, {"w": WEIGHTS, "u": U_WEIGHTS}, ADD_NODES * ADD_ELEMENTS),
    "huge": (huge(), {"w": PLACED_WEIGHTS}, PLACED_ELEMENTS),
    "settings": (ADD, {"w": WEIGHTS}, ADD_NODES * ADD_ELEMENTS),
    # With a second checkpoint of other weights (CHECKPOINT_b).
    "refused": (ADD, {"w": WEIGHTS}, ADD_NODES * ADD_ELEMENTS),
    "tied": (ADD, {"w": WEIGHTS}, ADD_NODES * ADD_ELEMENTS),
}


# The add case also runs the program of "placed 6", whose tensors lie on
# node 6 alone (a follower's in jobs of 2, 3 and 4), beside its own.
OTHER = {"add": "placed 6", "memory": "placed 6"}


def write_program(directory, case, name):
    description, tensors, elements = CASES[case]
    program = directory / f"{name}.dbn"
    subprocess.run([str(build_dir() / "bin" / "mox-fixture-writer"), "plan", str(program), json.dumps(description)],
                   check=True)
    checkpoint = directory / f"{name}_ckpt"
    checkpoint.mkdir()
    write_safetensors(checkpoint / "model.safetensors",
                      {name: ("F32", list(t.shape), t.numpy().tobytes()) for name, t in tensors.items()})
    return [program, checkpoint]


def job_files(directory, case):
    """The program and checkpoint of the case (the other program's behind),
    and the elements of x, w and y."""
    files = write_program(directory, case, "m")
    if case in OTHER:
        files += write_program(directory, OTHER[case], "other")
    if case == "memory":
        # The job finds these beside the program.
        write_program(directory, "huge", "huge")
    if case in ("memory", "refused"):
        second = directory / "m_ckpt_b"
        second.mkdir()
        write_safetensors(second / "model.safetensors", {"w": ("F32", [len(B_WEIGHTS)], B_WEIGHTS.numpy().tobytes())})
    return files, CASES[case][2]


def run(command, directory, env, what):
    try:
        done = subprocess.run(command, cwd=directory, env=env, capture_output=True, text=True,
                              timeout=TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired as timeout:
        pytest.fail(f"{what} did not end within {TIMEOUT_SECONDS} s\n{timeout.stdout}\n{timeout.stderr}")
    return done


def results_of(directory, case, ranks, management_service, elements, files):
    """What rank 0 read, by name: in a job of `ranks` processes, or alone."""
    directory.mkdir()
    markers = directory / "markers"
    markers.mkdir()
    results = directory / "results.pt"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PMI_", "QVML_", "TORCH_LVU_", "KIVO_RUNTIME_"))}
    env.update(PYTHONPATH=str(build_dir() / "python"), QVML_SERVER=management_service,
               QV_MPI_MARKER_DIR=str(markers), QV_JOB_ELEMENTS=str(elements))
    program, checkpoint, *other = files
    script = [PYTHON, "-B", str(JOB), str(build_dir() / "bin" / "mox-follower"), str(program), str(checkpoint),
              str(results), case, *map(str, other)]
    command = script if ranks == 1 else ["mpiexec.mpich", "-n", str(ranks), *script]
    done = run(command, directory, env, f"the {ranks}-process run")
    missing = [r for r in range(ranks) if ranks > 1 and not (markers / f"rank{r}.done").exists()]
    assert done.returncode == 0 and not missing, (
        f"{' '.join(command[:3])} exited {done.returncode}; ranks without a completion marker: {missing}\n"
        f"stdout:\n{done.stdout}\nstderr:\n{done.stderr}")
    return torch.load(results)


def expected(case, elements):
    """The values the program computes, by torch."""
    x = torch.arange(1000.0, 1000.0 + elements)
    if case == "zero":
        return {"zy": torch.empty(0)}
    if case == "big":
        w, big = CASES["big"][1]["w"], CASES["big"][1]["big"]
        firsts = big[::BIG_ELEMENTS]
        return {"big loaded": big, "y": x + w + firsts, "big set": -big, "y after big set": x + w - firsts}
    if case == "memory":
        return expected_memory(x)
    if case == "refused":
        # The second checkpoint's refused run leaves t as the first one's run made it.
        return {"y": (x + WEIGHTS) + WEIGHTS, "t": x + WEIGHTS, "the second checkpoint's run": None,
                "t after the refused run": x + WEIGHTS}
    if case == "tied":
        return expected_tied(x)
    if case == "settings":
        return {"always_load_memcopy_dbn in a job": None, "enable_memory_debug in a job": None,
                "a program with enable_memory_debug set": None, "a swappable program": None, "w loaded": WEIGHTS, "y": (x + WEIGHTS) + WEIGHTS, "a setting after the start": text(
                    "[mox_api][error]: Mox API: Cannot make configuration changes because the API is already "
                    "initialized!")}
    w0, w1 = WEIGHTS, torch.arange(-5000.0, -5000.0 + elements)
    x1 = torch.arange(7000.0, 7000.0 + elements)
    if case.startswith("placed"):
        w0 = PLACED_WEIGHTS
        return {"w loaded": w0, "y": x + w0 + w0, "t by name": x + w0, "w set": w1, "y after w set": x + w1 + w1,
                "x set": x1, "y of x set": x1 + w1 + w1, "t set": torch.arange(300.0, 300.0 + elements)}
    # None: no reference but the single process's run.
    return {"w loaded": w0, "y": (x + w0) + w0, "t by name": x + w0, "t by id": x + w0, "w set": w1,
            "y after w set": (x + w1) + w1, "x set": x1, "y of x set": (x1 + w1) + w1,
            "y of a new checkpoint's x set": (torch.arange(-300.0, -300.0 + elements) + w0) + w0,
            "t set": torch.arange(300.0, 300.0 + elements), "intermediate outputs": None,
            # Each node's instruction writes its own shard of t.
            "debug extract t after": torch.arange(ADD_NODES), "debug extract t": None,
            "debug extract y": (x + w1) + w1,
            "overwrite t after": torch.arange(ADD_NODES), "overwrite t": None,
            "overwrite y": torch.arange(-700.0, -700.0 + elements) + w1,
            "t set by listed ids": torch.arange(ADD_NODES * 10.0).reshape(-1, 10)[:, :ADD_ELEMENTS].reshape(-1),
            "an output after the other program's run": text(INVALIDATED)}


INVALIDATED = "ModelOutput was invalidated, please use the output from the latest run call"

# What a job refuses of what the memory case calls: the operation named in
# "<operation>: not implemented", by the call's Python name.
REFUSED = {"has_hbm_copy": "has_hbm_copy", "activated": "activated", "is_activated": "activated",
           "checksum_area": "checksum_area", "fill_area": "fill_area", "get_tensor": "mox_tensor",
           "is_tensor_validated": "is_tensor_validated", "activate_tensors": "activate_tensors",
           "dbg_get_allocation_size": "dbg_get_allocation_size", "dbg_invalidate_hbm_copy": "dbg_invalidate_hbm_copy",
           "dbg_get_allocation_layer": "dbg_get_allocation_layer", "dbg_get_conflict_ids": "dbg_get_conflict_ids",
           "add_to_execution_group": "add_to_execution_group", "reset_execution_group": "reset_execution_group",
           "dbg_set_layeralloc_priority": "set_layeralloc_priority", "begin_configuration": "begin_configuration",
           "optimize_hbm_switching": "optimize_hbm_swapping", "get_tensor_set_checkpoint": "get_tensor_set_checkpoint",
           "create_tensor_set_checkpoint": "create_tensor_set_checkpoint", "adopt_checkpoint": "adopt_checkpoint"}


def expected_tied(x):
    """The tied case: both copies of the tied weight after each write, by
    either copy's name or a run's dict, and the runs that use both."""
    elements = len(x)
    by_v, by_w, by_run = (torch.arange(first, first + elements) for first in (-5000.0, 6000.0, -9000.0))
    want = {}
    for label, value in (("loaded", WEIGHTS), ("v set", by_v), ("w set", by_w), ("run's v", by_run)):
        want.update({f"{label}: w": value, f"{label}: v": value})
        if label == "v set":
            want["y after v set"] = (x + by_v) + by_v
        if label == "w set":
            want["y after w set"] = (x + by_w) + by_w
            want["y of a run's v"] = (x + by_run) + by_run
    want["w and v set"] = text('ValueError: error: set_tensors() got multiple values for "w": from "v" and from "w"!')
    want.update({"after the refusal: w": by_run, "after the refusal: v": by_run})
    return want


def expected_memory(x):
    """The memory case: every rank's shards after each reload and HBM copy,
    and which outputs went stale. None: no reference but one process's."""
    w, u, b = WEIGHTS, U_WEIGHTS, B_WEIGHTS
    want = {"loaded: w": w, "loaded: u": u, "loaded: y": x + w + w + u,
            "reload from another path: w": b, "reload from another path: u": None,
            "reload from another path: y": None,
            "run after that reload: w": b, "run after that reload: u": None, "run after that reload: y": None}
    # Its own path is the one it loaded last.
    want.update({"reload from its own path: w": b, "reload from its own path: u": None,
                 "reload from its own path: y": None,
                 "reload to the first path again: w": w, "reload to the first path again: u": u,
                 "reload to the first path again: y": None})
    want.update({"an output after the other checkpoint's ensure_hbm_copy": text(INVALIDATED),
                 "an output after the other checkpoint's reload": text(INVALIDATED),
                 "a run that fails after taking memory": text("failed"),
                 "an output after the failed run": text(INVALIDATED),
                 "an output after its own ensure_hbm_copy": text(INVALIDATED),
                 "after its own ensure_hbm_copy: w": w, "after its own ensure_hbm_copy: u": u,
                 "after its own ensure_hbm_copy: y": x + w + w + u,
                 "reload of a missing directory": None,
                 "after the failed reload: w": w, "after the failed reload: u": u,
                 "after the failed reload: y": x + w + w + u,
                 "an output after finalize_configuration": None, "after finalize_configuration: w": w,
                 "after finalize_configuration: u": u, "after finalize_configuration: y": None,
                 "a run after finalize_configuration": x + w + w + u,
                 "a run after deactivate": None, "a run after ensure_activated": x + w + w + u})
    for name in REFUSED:
        want[f"refused {name}"] = None
        want[f"an output after {name}"] = None
    return want


def job_expected(case, elements, alone):
    """What a job must read: one process's reads, except the calls a job
    refuses, which raise their refusal and leave the last run's output
    readable."""
    want = dict(alone)
    if case == "memory":
        y = torch.arange(1000.0, 1000.0 + elements) + WEIGHTS + WEIGHTS + U_WEIGHTS
        for name, operation in REFUSED.items():
            want[f"refused {name}"] = text(f"[mox_api][error]: {operation}: not implemented")
            want[f"an output after {name}"] = y
    if case == "settings":
        for name in ("always_load_memcopy_dbn", "enable_memory_debug"):
            want[f"{name} in a job"] = text(f"[mox_api][error]: {name}: not implemented")
        want["a program with enable_memory_debug set"] = text("[mox_api][error]: enable_memory_debug: not implemented")
        want["a swappable program"] = text("[mox_api][error]: swappable mode is not supported in scale out mode")
    return want


# The settings the "settings" case gives the leader, as every follower must
# hold them (the configuration's printed values); the memory-copy switches
# stay off, as a job refuses them.
FOLLOWER_SETTINGS = {
    "override_host_swap_area_size": f"qv::optional({1 << 30})",
    "override_ddr_swap_area_size": f"qv::optional({3 << 29})",
    "override_hbm_swap_area_size": f"qv::optional({1 << 31})",
    "ddr_segment_size_limit": f"qv::optional({1 << 40})",
    "hbm_lru_cache": "false",
    "strip_wasm": "false",
    "runtime_dtype_conversion": "false",
    "bitfile_strategy": "kNone",
    "checkpoint_loading_threads": "3",
    "tensor_loading_threads": "5",
    "always_load_memcopy_dbn": "false",
    "enable_memory_debug": "false",
    "migrate_syminit_to_ddr": "false",
    "scale_out_error_trunc": "300",
}


def follower_settings(markers, ranks):
    """Each follower's settings in force, from its completion marker."""
    return {r: dict(line.split(" ", 1) for line in (markers / f"rank{r}.done").read_text().splitlines())
            for r in range(1, ranks)}


def text(value):
    return torch.tensor(list(value.encode()), dtype=torch.uint8)


def same_bytes(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.numpy().tobytes() == b.numpy().tobytes()


# (case, job size): 2 ranks, and 3 and 4 for the program whose tensors every
# rank shards and for a program whose tensors only the middle rank holds.
JOBS = [("add", 2), ("add", 3), ("add", 4), ("zero", 2), ("big", 2), ("placed 0", 2), ("placed 6", 2),
        ("placed 6", 3), ("memory", 2), ("memory", 3), ("memory", 4), ("settings", 2), ("settings", 4),
        ("refused", 2), ("refused", 4), ("tied", 2), ("tied", 4)]


# What one process reads, by case: the same whatever the size of the job
# compared with it.
ALONE = {}


@pytest.mark.parametrize("case, ranks", JOBS)
def test_a_job_reads_what_one_process_reads(tmp_path, management_service, case, ranks):
    files, elements = job_files(tmp_path, case)
    if case not in ALONE:
        ALONE[case] = results_of(tmp_path / "alone", case, 1, management_service, elements, files)
    alone = ALONE[case]
    job = results_of(tmp_path / "job", case, ranks, management_service, elements, files)
    want = expected(case, elements)
    assert list(alone) == list(want)
    for name, value in want.items():
        assert value is None or same_bytes(alone[name], value), (name, alone[name], value)
    assert list(job) == list(alone)
    job_want = job_expected(case, elements, alone)
    differing = [name for name in alone if not same_bytes(job[name], job_want[name])]
    assert not differing, "\n".join(f"{name}: job {job[name]} want {job_want[name]}" for name in differing)
    if case == "settings":
        held = follower_settings(tmp_path / "job" / "markers", ranks)
        wrong = {(r, name): settings.get(name) for r, settings in held.items() for name, value in
                 FOLLOWER_SETTINGS.items() if settings.get(name) != value}
        assert not wrong, (wrong, held)
