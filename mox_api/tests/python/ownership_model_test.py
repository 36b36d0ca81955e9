"""What users read belongs to them: seeded operation sequences of
ownership_model.py (loads, reloads, drops, dummies, writes, runs, output and
tensor reads, views made once or held across other operations,
intermediates, debug runs, run_iter, saves, HBM swaps (one that leaves a
copy half stale among them), activation, fills, input marks and waivers,
tensor-set checkpoints, adoptions of checkpoints in every state, run outputs
held while other checkpoints take the memory over or their own runs again,
and runs, writes, loads, reloads, saves, preface functions and HBM copy-ins
that fail) checked step by step against the model, in one process and in
jobs of 2, 3 and 4 ranks, against the management-service stand-in. The seeds
are fixed, and
between them make every operation and every kind of failure;
`scripts/ownership-soak.py` runs new ones for as long as asked. Also the one
direct case of intermediate memory that two schedules share."""

import json
import pathlib
import subprocess

import pytest
import torch

import ownership_model as om
from conftest import build_dir, run_job

JOB = pathlib.Path(__file__).resolve().parent / "ownership_model_job.py"
TIMEOUT_SECONDS = 240
# Operations per sequence, by job size.
STEPS = {1: 60, 2: 60, 3: 60, 4: 60}

# Faults not mended yet: their operations stay out of the fixed runs.
EXCLUDED = []

# Seeds by job size (1: one process), chosen so that together they run every
# operation of the model.
SEEDS = {1: [11, 12, 13], 2: [23, 24], 3: [31, 34], 4: [41, 42]}


def replay(tmp_path, management_service, ranks, seeds, exclude=EXCLUDED, steps=None):
    results = tmp_path / "results.json"
    run_job(tmp_path, management_service, ranks,
            [JOB, build_dir(), tmp_path / "work", results, steps or STEPS[ranks], ",".join(exclude) or "-", *seeds], TIMEOUT_SECONDS)
    return json.loads(results.read_text())


@pytest.mark.parametrize("ranks", sorted(SEEDS))
def test_every_read_is_the_owners(tmp_path, management_service, ranks):
    ran = replay(tmp_path, management_service, ranks, SEEDS[ranks])
    findings = [f"seed {r['seed']}: {r['finding']}\n  after {r['log']}" for r in ran if r["finding"]]
    assert not findings, "\n".join(findings)
    assert [r["seed"] for r in ran] == SEEDS[ranks]
    counts = {}
    for r in ran:
        for op, n in r["counts"].items():
            counts[op] = counts.get(op, 0) + n
    assert sum(counts.values()) == STEPS[ranks] * len(SEEDS[ranks]), counts
    # Between them the sizes run every operation (saves and views are
    # refused in a job, and that is checked too).
    left_out = set(EXCLUDED) | ({"reload"} if ranks > 1 and "reload_job" in EXCLUDED else set())
    left_out |= om.World.ONE_PROCESS if ranks > 1 else set()
    if ranks == 1 and "failed_run" in EXCLUDED:
        left_out.add("fail_run")
    unrun = [op for op in om.World.OPS if op not in left_out and counts.get(op, 0) == 0]
    assert not unrun, (unrun, counts)
    # And every kind of failure the size can make.
    made = {}
    for r in ran:
        for kind, n in r["failures"].items():
            made[kind] = made.get(kind, 0) + n
    unmade = [kind for kind in failure_kinds(ranks, full_fs=ran[0]["full_fs"]) if kind not in made]
    assert not unmade, (unmade, made)


def failure_kinds(ranks, full_fs):
    """The failures the model makes in a job of `ranks` (1: one process)."""
    where = "process" if ranks == 1 else "job"
    unmade = {"run:process", "run:leader"} if "failed_run" in EXCLUDED else set()
    unmade |= set() if full_fs else {"save:full", "ts_save:full"}
    return [kind for kind, (place, _) in om.FAILURE_KINDS.items() if place in (where, "both") and kind not in unmade]


# Sequences of (operation, seed), each in a world of its own, one after the
# other in one session, in which the model once found what was no fault: in
# the last, a run on an input marked valid after a run refused for another
# entry computed with the bytes that the earlier sequences' programs had
# left where a placement put the input, and which the refused run never
# wrote.
SEQUENCES = [
    [("load", 647892279), ("run", 1695753998), ("load", 207388624),
     ("load", 311111475), ("run", 404285457), ("mark", 1570621944)],
    [("load", 249103477), ("run", 922121676), ("load", 161042648),
     ("run", 369140570), ("get_tensors", 1862494042), ("mark", 1796035739)],
    [("load", 1033639716), ("run", 389609433), ("load", 1823296038), ("run", 253877686), ("mark", 531725347)],
    [("load", 265695473), ("run", 1703729684), ("load", 212984476), ("run", 949539216), ("mark", 200071088)],
    [("load", 571981485), ("run", 1243862422), ("load", 1800188482),
     ("run", 619570852), ("get_tensors", 505913792), ("mark", 1324919352)],
]


def test_sequences_that_once_found_no_fault(child, tmp_path, management_service):
    child.run(f"""
        import gc, pathlib, random, sys
        sys.path.insert(0, {str(pathlib.Path(__file__).resolve().parent)!r})
        import ownership_model as om

        root = pathlib.Path({str(tmp_path)!r})
        session = om.Session(root / "session", {str(build_dir())!r}, job=False)
        for k, sequence in enumerate({SEQUENCES!r}):
            world = om.World(session, root / f"w{{k}}", random.Random(0), exclude={EXCLUDED!r})
            world.setup()
            for op, seed in sequence:
                assert world.apply(op, seed) is not False, (k, op, world.log)
            world.ckpts.clear()
            world.outputs.clear()
            del world
            gc.collect()
    """, mock=False, env={"QVML_SERVER": management_service}, timeout=240)


def test_an_intermediate_read_shows_the_memorys_current_bytes(child, tmp_path, management_service):
    # t (of "fwd") and u (of "alt") are compiler temporaries of two schedules
    # that the allocator places in the same memory: after a run of "alt",
    # reading "fwd"'s t gives what that run left there, whichever checkpoint
    # of the program ran it, and a write of t shows through u.
    p = om.PROGRAMS[0]
    program = tmp_path / "p.dbn"
    subprocess.run([str(build_dir() / "bin" / "mox-fixture-writer"), "plan", str(program),
                    json.dumps(p.description)], check=True)
    for name, tag in (("one", 10), ("two", 20)):
        (tmp_path / name).mkdir()
        om.write_safetensors(tmp_path / name / "model.safetensors",
                             {"w": om.values(tag, p.size), "b": om.values(tag + 1, p.size)})
    child.run(f"""
        import sys, torch
        sys.path.insert(0, {str(pathlib.Path(__file__).resolve().parent)!r})
        import lvu_engine as e
        import ownership_model as om
        p = om.PROGRAMS[0]
        d = e.DBN({str(program)!r})
        one, two = d.load_checkpoint({str(tmp_path / 'one')!r}), d.load_checkpoint({str(tmp_path / 'two')!r})
        x, x2 = om.values(1, p.size), om.values(2, p.size)
        w1, b1 = om.values(10, p.size), om.values(11, p.size)
        w2, b2 = om.values(20, p.size), om.values(21, p.size)
        d.run(one, [x], "fwd")
        assert torch.equal(d.extract_intermediate_symbols(one, "fwd", ["t"])["t"], x + w1)
        d.run(one, [x], "alt")
        u = x + b1
        assert torch.equal(d.extract_intermediate_symbols(one, "alt", ["u"])["u"], u)
        assert torch.equal(d.extract_intermediate_symbols(one, "fwd", ["t"])["t"], u)
        d.run(two, [x2], "alt")
        for c in (one, two):
            assert torch.equal(d.extract_intermediate_symbols(c, "fwd", ["t"])["t"], x2 + b2)
        d.set_intermediate_symbols(one, "fwd", {{"t": -x}})
        assert torch.equal(d.extract_intermediate_symbols(two, "alt", ["u"])["u"], -x)
    """, mock=False, env={"QVML_SERVER": management_service})


def two_checkpoints(tmp_path):
    """The child's opening lines: checkpoints `one` and `two` of one program
    `d` loaded from `root`, inputs x1, x2, weights w1, w2, b1 and
    `refused(call, text)`."""
    p = om.PROGRAMS[0]
    program = tmp_path / "p.dbn"
    subprocess.run([str(build_dir() / "bin" / "mox-fixture-writer"), "plan", str(program),
                    json.dumps(p.description)], check=True)
    for name, tag in (("one", 10), ("two", 20)):
        (tmp_path / name).mkdir()
        om.write_safetensors(tmp_path / name / "model.safetensors",
                             {"w": om.values(tag, p.size), "b": om.values(tag + 1, p.size)})
    return f"""
        import sys, torch
        sys.path.insert(0, {str(pathlib.Path(__file__).resolve().parent)!r})
        import lvu_engine as e
        import ownership_model as om
        p = om.PROGRAMS[0]
        d = e.DBN({str(program)!r})
        one, two = d.load_checkpoint({str(tmp_path / 'one')!r}), d.load_checkpoint({str(tmp_path / 'two')!r})
        x1, x2 = om.values(1, p.size), om.values(2, p.size)
        w1, w2 = om.values(10, p.size), om.values(20, p.size)
        b1 = om.values(11, p.size)
        root = {str(tmp_path)!r}

        def refused(call, text):
            try:
                call()
            except RuntimeError as error:
                assert text in str(error), str(error)
            else:
                raise AssertionError("not refused: " + text)

        gone = "holds no value of this checkpoint"
    """


def test_inputs_and_outputs_read_and_run_only_as_their_checkpoints(child, tmp_path, management_service):
    # Two checkpoints of one program share its IO memory. Writing one's input
    # takes the memory over, so the other's written input is gone (its run
    # without inputs is refused, where it computed with the first one's); an
    # input or output whose memory another checkpoint took, or an input never
    # written, is refused on read, where it showed the other's bytes.
    child.run(two_checkpoints(tmp_path) + """
        refused(lambda: one.get_tensors(["x"]), gone)
        assert torch.equal(d.run(one, [x1], "fwd")["y"], x1 + w1 + w1)
        assert torch.equal(one.get_tensors(["x", "y"])["y"], x1 + w1 + w1)
        two.set_tensors({"x": x2})
        refused(lambda: one.get_tensors(["x"]), gone)
        refused(lambda: one.get_tensors(["y"]), gone)
        assert torch.equal(two.get_tensors(["x"])["x"], x2)
        refused(lambda: d.run(one, {}, "fwd"), "uninitialized inputs")
        assert torch.equal(d.run(one, [x1], "fwd")["y"], x1 + w1 + w1)
        refused(lambda: two.get_tensors(["x"]), gone)
        refused(lambda: d.run(two, {}, "fwd"), "uninitialized inputs")
        two.set_tensors({"x": x2})
        assert torch.equal(d.run(two, {}, "fwd")["y"], x2 + w2 + w2)
        # Weights are each checkpoint's own, whoever holds the IO memory.
        assert torch.equal(one.get_tensors(["w"])["w"], w1) and torch.equal(two.get_tensors(["v"])["v"], w2)
    """, mock=False, env={"QVML_SERVER": management_service})


def test_an_output_not_made_since_the_io_memory_came_back_is_refused(child, tmp_path, management_service):
    # A checkpoint that takes its IO memory back finds there what another
    # checkpoint's run left: its outputs are its own again only once it
    # writes them or its run makes them. Reads of the others showed the other
    # checkpoint's output.
    child.run(two_checkpoints(tmp_path) + """
        y1, y2 = x1 + w1 + w1, x2 + w2 + w2
        assert torch.equal(d.run(one, [x1], "fwd")["y"], y1)
        assert torch.equal(d.run(two, [x2], "fwd")["y"], y2)
        for take_back in (lambda: one.set_tensors({"x": x1}), lambda: one.ensure_hbm_copy(),
                          lambda: refused(lambda: d.run(one, {}, "fwd"), "uninitialized inputs")):
            assert torch.equal(d.run(two, [x2], "fwd")["y"], y2)
            take_back()
            refused(lambda: one.get_tensors(["y"]), gone)
        # Written by it, or made by its own run of either schedule.
        one.set_tensors({"y": -y1})
        assert torch.equal(one.get_tensors(["y"])["y"], -y1)
        z1 = x1 + b1 + w1
        assert torch.equal(d.run(one, [x1], "alt")["z"], z1)
        got = one.get_tensors(["y", "z"])
        assert torch.equal(got["y"], -y1) and torch.equal(got["z"], z1)
        # A configuration pass places every checkpoint again.
        d.load_checkpoint(root + "/one")
        assert torch.equal(d.run(one, [x1], "fwd")["y"], y1)
        refused(lambda: one.get_tensors(["z"]), gone)
    """, mock=False, env={"QVML_SERVER": management_service})


def test_a_state_machine_of_operations_shrinks_what_it_finds(child, tmp_path, management_service):
    # hypothesis picks the operations and their seeds, derandomized; a
    # failing sequence comes back shrunk to its fewest, simplest steps.
    child.run(f"""
        import gc, itertools, pathlib, random, sys
        sys.path.insert(0, {str(pathlib.Path(__file__).resolve().parent)!r})
        from hypothesis import HealthCheck, settings, strategies as st
        from hypothesis.stateful import RuleBasedStateMachine, rule, run_state_machine_as_test
        import ownership_model as om

        root = pathlib.Path({str(tmp_path)!r})
        session = om.Session(root / "session", {str(build_dir())!r}, job=False)
        excluded = {EXCLUDED!r}
        numbers = itertools.count()

        class Ownership(RuleBasedStateMachine):
            def __init__(self):
                super().__init__()
                self.world = om.World(session, root / f"w{{next(numbers)}}", random.Random(0), exclude=excluded)
                self.world.setup()
                self.world.apply("load", 0)

            @rule(op=st.sampled_from(sorted(om.World.OPS)), seed=st.integers(0, 2 ** 31))
            def step(self, op, seed):
                self.world.apply(op, seed)

            def teardown(self):
                self.world.ckpts.clear()
                self.world.outputs.clear()
                gc.collect()

        run_state_machine_as_test(Ownership, settings=settings(
            max_examples=6, stateful_step_count=30, derandomize=True, deadline=None, database=None,
            suppress_health_check=list(HealthCheck)))
    """, mock=False, env={"QVML_SERVER": management_service}, timeout=240)
