#!/usr/bin/python3
"""A scale-out job that moves data on the simulated device, and its
single-process reference: the same script, started as

    mpiexec.mpich -n N /usr/bin/python3 scale_out_data_job.py FOLLOWER PROGRAM CHECKPOINT RESULTS CASE [OTHER OTHER_CKPT]
    /usr/bin/python3 scale_out_data_job.py FOLLOWER PROGRAM CHECKPOINT RESULTS CASE [OTHER OTHER_CKPT]

In a job rank 0 leads and every other rank becomes the follower program
FOLLOWER; alone, the process runs everything itself. Rank 0 runs CASE over the
program and its checkpoint and saves every tensor it read, by name, into
RESULTS (torch.save), for scale_out_data_test.py to compare byte for byte.
The "add" case also registers the program OTHER (with checkpoint OTHER_CKPT),
whose tensors lie on one follower's virtual node only, and runs in debug
mode. The "tied" case writes each copy of a tied weight by its own name and
reads both back. The "settings" case sets a non-default value of every
session setting a follower depends on, before and after registering the
program.

Each rank of a job writes "rank<r>.done" into QV_MPI_MARKER_DIR at its
normal end (the follower program writes its own).
"""

import json
import os
import sys

import lvu_engine

follower, program, checkpoint, results_path, case = sys.argv[1:6]
other_program, other_checkpoint = (sys.argv[6:8] + [None, None])[:2]
rank = int(os.environ.get("PMI_RANK", "0"))
ranks = int(os.environ.get("PMI_SIZE", "1"))
if rank != 0:
    lvu_engine.launch_follower(follower)  # becomes the follower program; never returns
if ranks > 1:
    if case == "settings":
        lvu_engine.enable_memory_debug(True)  # allowed before the job is known
    lvu_engine.enable_scale_out()

import torch  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import job_rank  # noqa: E402

# Distinct values for every element, so that a shard in the wrong place, or
# another rank's shard, shows.
ELEMENTS = int(os.environ["QV_JOB_ELEMENTS"])
ADD_ELEMENTS = 2  # per shard of the add program
OTHER_ELEMENTS = 24  # of the other program's input
INVALIDATED = "ModelOutput was invalidated, please use the output from the latest run call"


def values(first, count=ELEMENTS):
    return torch.arange(first, first + count, dtype=torch.float32)


def text(value):
    """A text as a tensor of its UTF-8 bytes, to compare as tensors are."""
    return torch.tensor(list(value.encode()), dtype=torch.uint8)


results = {}
if other_program is not None:
    lvu_engine.set_debug_mode(True)  # before the session starts


def outcome_of(call):
    """The text of the RuntimeError a call raised, or "accepted"."""
    try:
        call()
    except RuntimeError as error:
        return text(str(error))
    return text("accepted")


if case == "settings":
    # Non-default values of the settings a follower's session depends on:
    # some before the program is registered (and announced to the
    # followers), the rest after it, before the session starts. Every
    # follower reports the values in force on it in its completion marker.
    lvu_engine.override_host_swap_area_size(1 << 30)
    lvu_engine.override_ddr_swap_area_size(3 << 29)
    lvu_engine.override_hbm_swap_area_size(1 << 31)
    lvu_engine.disable_hbm_lru_cache()
    lvu_engine.set_tensor_loading_threads(5)
    lvu_engine.set_checkpoint_loading_threads(3)
    lvu_engine.set_scale_out_error_trunc(300)
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        lvu_engine.disable_bitfile_distribution(True)
    # A job has no memory-copy program: asking for one is refused there.
    for name in ("always_load_memcopy_dbn", "enable_memory_debug"):
        results[f"{name} in a job"] = (outcome_of(lambda: getattr(lvu_engine, name)(True)) if ranks > 1
                                        else text("one process"))
    # Set before enable_scale_out(), it is refused by the program's
    # registration, before the program is registered anywhere.
    results["a program with enable_memory_debug set"] = (outcome_of(lambda: lvu_engine.DBN(program)) if ranks > 1
                                                         else text("one process"))
    lvu_engine.enable_memory_debug(False)
    # Refused as well before anything is registered.
    results["a swappable program"] = (outcome_of(lambda: lvu_engine.DBN(program, swappable=True)) if ranks > 1
                                      else text("one process"))
d = lvu_engine.DBN(program)
if case == "settings":
    lvu_engine.set_ddr_segment_size_limit(1 << 40)
    lvu_engine.set_strip_wasm(False)
    lvu_engine.set_migrate_syminit_to_ddr(False)
    lvu_engine.enable_runtime_dtype_conversion(False)
other = lvu_engine.DBN(other_program) if other_program is not None else None
# The memory case's program whose run fails, found beside the first.
huge = lvu_engine.DBN(os.path.join(os.path.dirname(program), "huge.dbn")) if case == "memory" else None
c = d.load_checkpoint(checkpoint)
# Loaded before the runs whose outputs it may make stale: a load plans
# every checkpoint's memory anew, which makes them stale by itself.
c_other = other.load_checkpoint(other_checkpoint) if other is not None else None

if case == "add" or case.startswith("placed"):
    # fwd: t = x + w, then y = t + w; "add" node by node (t made by the
    # compiler), "placed" on the one virtual node that holds x, w, y and t.
    results["w loaded"] = c.get_tensors(["w"])["w"]
    x = values(1000.0)
    results["y"] = d.run(c, [x], "fwd")["y"]
    results["t by name"] = d.extract_intermediate_symbols(c, "fwd", ["t"])["t"]
    if case == "add":
        # By id: each shard of t is a physical tensor of its own, on its
        # node, which only the process running the node knows (with one
        # program the runtime's ids are the program's).
        t_ids = c.symbol_name_to_ids("t")
        by_id = d.extract_intermediate_symbols(c, "fwd", t_ids)
        results["t by id"] = torch.cat([by_id[i] for i in t_ids])
    # Weights written through the leader reach every rank's shards: read
    # back, and run with.
    c.set_tensors({"w": values(-5000.0)})
    results["w set"] = c.get_tensors(["w"])["w"]
    results["y after w set"] = d.run(c, [x], "fwd")["y"]
    # An input written through the leader, then a run that passes none.
    c.set_tensors({"x": values(7000.0)})
    results["x set"] = c.get_tensors(["x"])["x"]
    results["y of x set"] = d.run(c, {}, "fwd")["y"]
    if case == "add":
        # A second checkpoint whose input is written through the leader
        # before its first run, which passes none.
        c2 = d.load_checkpoint(checkpoint)
        c2.set_tensors({"x": values(-300.0)})
        results["y of a new checkpoint's x set"] = d.run(c2, {}, "fwd")["y"]
    # An intermediate written through the leader, read back.
    d.set_intermediate_symbols(c, "fwd", {"t": values(300.0)})
    results["t set"] = d.extract_intermediate_symbols(c, "fwd", ["t"])["t"]
    if case == "add":
        # What each instruction outputs: every rank's shards, as one process
        # lists them.
        listed = [(n, {name: [i.id for i in ids] for name, ids in d.get_schedule_intermediate_outputs(c, "fwd", n).items()})
                  for n in range(d.get_schedule_instruction_count(c, "fwd"))]
        results["intermediate outputs"] = text(json.dumps(listed))
        # Runs in pieces: t extracted after each instruction writing it; then
        # also overwritten there.
        out, extracted = d.run_debug_extract(c, [x], ["t"], "fwd")
        results["debug extract t after"] = torch.tensor([n for n, _ in extracted["t"]])
        results["debug extract t"] = torch.cat([t for _, t in extracted["t"]])
        results["debug extract y"] = out["y"]
        out, extracted = d.run_debug_extract(c, {"t": values(-700.0)}, ["t"], "fwd")
        results["overwrite t after"] = torch.tensor([n for n, _ in extracted["t"]])
        results["overwrite t"] = torch.cat([t for _, t in extracted["t"]])
        results["overwrite y"] = out["y"]
        # A set by the ids the query lists, read back by name.
        ids = d.get_schedule_intermediate_outputs(c, "fwd", 0)["t"]
        d.set_intermediate_symbols(c, "fwd", {i: values(10.0 * k, ADD_ELEMENTS) for k, i in enumerate(ids)})
        results["t set by listed ids"] = d.extract_intermediate_symbols(c, "fwd", ["t"])["t"]
        # A run of the other program takes this checkpoint's input and output
        # memory over (on the follower's node alone, in a job): the earlier
        # run's outputs are stale.
        earlier = d.run(c, [x], "fwd")
        other.run(c_other, [values(0.0, OTHER_ELEMENTS)], "fwd")
        try:
            results["an output after the other program's run"] = earlier["y"]
        except RuntimeError as error:
            results["an output after the other program's run"] = text(
                INVALIDATED if INVALIDATED in str(error) else str(error))
elif case == "memory":
    # What takes a checkpoint's memory, on every rank: reloads, the caller's
    # own HBM copy and a run that fails after taking memory; then the calls a
    # job refuses. The program is the add program with a second weight u;
    # CHECKPOINT_b holds other values of w and no u. The other program lies
    # on node 6 alone, and so does "huge", whose run fails there (an operand
    # over what the simulated device sums) after taking its memory.
    directory = os.path.dirname(program)
    c_huge = huge.load_checkpoint(os.path.join(directory, "huge_ckpt"))
    x = values(1000.0)

    def shards(label, names=("w", "u", "y")):
        """Every rank's shards of the names, read through the leader; an
        output whose memory a configuration pass or another checkpoint took
        is refused, as the text of the refusal."""
        for name in names:
            try:
                results[f"{label}: {name}"] = c.get_tensors([name])[name]
            except RuntimeError as error:
                results[f"{label}: {name}"] = text(str(error))

    def outcome(label, call, failure=None):
        """What a call came to: its value, or its error: the text of a
        RuntimeError (`failure` instead, where a job's merged report differs
        from one process's), else the exception's type."""
        try:
            value = call()
        except RuntimeError as error:
            # The directory differs between the runs compared.
            message = str(error).replace(directory, "DIR")
            results[label] = text(INVALIDATED if INVALIDATED in message else failure or message)
            return
        except Exception as error:  # noqa: BLE001 - the type is the outcome
            results[label] = text(type(error).__name__)
            return
        results[label] = value if isinstance(value, torch.Tensor) else text(repr(value))

    d.run(c, [x], "fwd")
    shards("loaded")
    c.reload(checkpoint + "_b")
    shards("reload from another path")
    d.run(c, [x], "fwd")
    shards("run after that reload")
    c.reload()
    shards("reload from its own path")
    c.reload(checkpoint + "_b")
    c.reload(checkpoint)
    shards("reload to the first path again")
    # Outputs whose memory another checkpoint takes over go stale on every
    # rank: by its own HBM copy, and by a run that fails after taking it.
    earlier = d.run(c, [x], "fwd")
    c_other.ensure_hbm_copy()
    outcome("an output after the other checkpoint's ensure_hbm_copy", lambda: earlier["y"])
    earlier = d.run(c, [x], "fwd")
    c_other.reload()
    outcome("an output after the other checkpoint's reload", lambda: earlier["y"])
    earlier = d.run(c, [x], "fwd")
    outcome("a run that fails after taking memory",
            lambda: huge.run(c_huge, [values(0.0, OTHER_ELEMENTS)], "fwd")["y"], failure="failed")
    outcome("an output after the failed run", lambda: earlier["y"])
    # The checkpoint's own HBM copy invalidates its outputs and keeps its data.
    earlier = d.run(c, [x], "fwd")
    c.ensure_hbm_copy()
    outcome("an output after its own ensure_hbm_copy", lambda: earlier["y"])
    shards("after its own ensure_hbm_copy")
    # A reload of a directory that does not exist: the error, and the data
    # as it was.
    outcome("reload of a missing directory", lambda: c.reload(os.path.join(directory, "missing")))
    shards("after the failed reload")
    # A configuration pass plans every checkpoint's memory anew: outputs go
    # stale, the data stays.
    earlier = d.run(c, [x], "fwd")
    lvu_engine.finalize_configuration()
    outcome("an output after finalize_configuration", lambda: earlier["y"])
    shards("after finalize_configuration")
    outcome("a run after finalize_configuration", lambda: d.run(c, [x], "fwd")["y"], failure="failed")
    # Deactivation and activation, on every rank, and a run after each.
    c.deactivate()
    outcome("a run after deactivate", lambda: d.run(c, [x], "fwd")["y"], failure="failed")
    c.ensure_activated()
    outcome("a run after ensure_activated", lambda: d.run(c, [x], "fwd")["y"], failure="failed")
    # The calls a job refuses: each raises before anything changes, so the
    # output of the last run stays readable. One process does them.
    refusals = {
        "has_hbm_copy": lambda: c.has_hbm_copy(),
        "activated": lambda: c.activated,
        "is_activated": lambda: c.is_activated(),
        "checksum_area": lambda: c.checksum_area("io"),
        "fill_area": lambda: c.fill_area("io", 0),
        "get_tensor": lambda: c.get_tensor("w"),
        "is_tensor_validated": lambda: c.is_tensor_validated("x"),
        "activate_tensors": lambda: c.activate_tensors({}),
        "dbg_get_allocation_size": lambda: c.dbg_get_allocation_size("io", 0, "hbm", 0),
        "dbg_invalidate_hbm_copy": lambda: c.dbg_invalidate_hbm_copy(),
        "dbg_get_allocation_layer": lambda: c.dbg_get_allocation_layer(),
        "dbg_get_conflict_ids": lambda: c.dbg_get_conflict_ids("aux"),
        "add_to_execution_group": lambda: c.add_to_execution_group(c_other),
        "reset_execution_group": lambda: c.reset_execution_group(),
        "dbg_set_layeralloc_priority": lambda: c.dbg_set_layeralloc_priority(1),
        "begin_configuration": lambda: lvu_engine.begin_configuration(),
        "optimize_hbm_switching": lambda: lvu_engine.optimize_hbm_switching(),
        "get_tensor_set_checkpoint": lambda: c.get_tensor_set_checkpoint("default_category"),
        "create_tensor_set_checkpoint": lambda: c.create_tensor_set_checkpoint("default_category", checkpoint),
        # Last: in one process the adopted checkpoint shares the weights.
        "adopt_checkpoint": lambda: d.adopt_checkpoint(c),
    }
    for name, call in refusals.items():
        earlier = d.run(c, [x], "fwd")
        outcome(f"refused {name}", call)
        outcome(f"an output after {name}", lambda: earlier["y"])
        if name == "begin_configuration" and ranks == 1:
            lvu_engine.finalize_configuration()  # closes the phase it opened
elif case == "tied":
    # fwd: t = x + w, y = t + v, w and v the two copies of the tied weight
    # "w". A write by either name, or by a run's dict, must reach both copies
    # on every rank; each copy is read back by its own symbol name.
    x = values(1000.0)

    def copies(label):
        for name in ("w", "v"):
            results[f"{label}: {name}"] = c.get_tensors([name])[name]

    def refusal(call):
        try:
            call()
        except Exception as error:  # noqa: BLE001 - the type is part of the outcome
            # The first line: a source position may follow.
            return text(f"{type(error).__name__}: {str(error).splitlines()[0]}")
        return text("accepted")

    copies("loaded")
    c.set_tensors({"v": values(-5000.0)})
    copies("v set")
    results["y after v set"] = d.run(c, [x], "fwd")["y"]
    c.set_tensors({"w": values(6000.0)})
    copies("w set")
    results["y after w set"] = d.run(c, [x], "fwd")["y"]
    results["y of a run's v"] = d.run(c, {"x": x, "v": values(-9000.0)}, "fwd")["y"]
    copies("run's v")
    # Two names that write one copy: refused before anything is written.
    results["w and v set"] = refusal(lambda: c.set_tensors({"w": values(1.0), "v": values(2.0)}))
    copies("after the refusal")
elif case == "settings":
    results["w loaded"] = c.get_tensors(["w"])["w"]
    results["y"] = d.run(c, [values(1000.0)], "fwd")["y"]
    # Once the session exists, no setting changes: none can differ from
    # what the followers received.
    results["a setting after the start"] = outcome_of(lambda: lvu_engine.set_strip_wasm(True))
elif case == "refused":
    # A run refused for an uninitialized input changes nothing anywhere: the
    # second checkpoint's input, written before the first checkpoint took
    # the input memory back, no longer counts on any rank.
    second = d.load_checkpoint(checkpoint + "_b")
    second.set_tensors({"x": values(-300.0)})
    x = values(1000.0)
    results["y"] = d.run(c, [x], "fwd")["y"]
    results["t"] = d.extract_intermediate_symbols(c, "fwd", ["t"])["t"]
    results["the second checkpoint's run"] = outcome_of(lambda: d.run(second, {}, "fwd"))
    results["t after the refused run"] = d.extract_intermediate_symbols(c, "fwd", ["t"])["t"]
elif case == "zero":
    # An input with no elements through a run, and its output.
    results["zy"] = d.run(c, [torch.empty(0, dtype=torch.float32)], "zero")["zy"]
elif case == "big":
    # fwd: y = x + w + big, node by node, big holding 64 MiB in all.
    results["big loaded"] = c.get_tensors(["big"])["big"]
    x = values(1000.0)
    results["y"] = d.run(c, [x], "fwd")["y"]
    c.set_tensors({"big": -c.get_tensors(["big"])["big"]})
    results["big set"] = c.get_tensors(["big"])["big"]
    results["y after big set"] = d.run(c, [x], "fwd")["y"]
else:
    raise SystemExit(f"unknown case {case}")

torch.save(results, results_path)
job_rank.finish(ranks)
