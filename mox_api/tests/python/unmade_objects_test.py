"""Objects that Python made with `Cls.__new__(Cls)` alone, without the module
or the class's constructor: every method and property of every class refuses
them, and so does every module function that takes one, instead of reading a
value that was never made (a crash, a hang or garbage).

The table comes from the module itself (unmade_calls.py): one child
interpreter per class runs all of its calls and reports each outcome as it
goes, so a call that ends or hangs the child is the one that started last.
"""

import copy
import functools
import json
import pathlib
import pickle
import re
import subprocess
import tempfile

import pytest

import lvu_engine
from checkpoint_files import checkpoint_dir, write_program
from conftest import PYTHON, Child, build_dir
from unmade_calls import calls, module_classes, unmade

# The module's refusal, naming the class, also where a binding takes the
# object's shared holder (pybind11's own refusal there was a RuntimeError
# that named no class).
REFUSAL = re.compile(r"^\[mox_api\]\[error\]: lvu_engine\.(\w+) object is uninitialised \(made by __new__")

TARGETS = [*module_classes(), "module"]
TABLE = [(target, name) for target in TARGETS for name, *_ in calls(target)]


@functools.lru_cache(maxsize=None)
def _outcomes(target):
    """Each call's outcome in one child for `target`, the call started last, and how the child ended."""
    script = pathlib.Path(__file__).with_name("unmade_calls.py")
    try:
        with tempfile.TemporaryDirectory() as cwd:  # whatever a call writes lands there
            done = subprocess.run([PYTHON, "-B", str(script), target], cwd=cwd,
                                  env=Child(None).env(mock=True, extra=None), capture_output=True, text=True,
                                  timeout=60)
        stdout, ending = done.stdout, f"exit status {done.returncode}\n{done.stderr}"
    except subprocess.TimeoutExpired as late:
        stdout = late.stdout.decode(errors="replace") if isinstance(late.stdout, bytes) else late.stdout or ""
        ending = "a hang (60 s)"
    outcomes, started = {}, None
    for line in stdout.splitlines():
        record = json.loads(line)
        if "started" in record:
            started = record["started"]
        else:
            outcomes[record["call"]] = record
    return outcomes, started, ending


def test_the_table_covers_every_class_and_the_functions_taking_their_objects():
    assert {target for target, _ in TABLE} == set(TARGETS)
    assert {"add_peer#0", "send#0", "receive#0"} <= {name for target, name in TABLE if target == "module"}


@pytest.mark.parametrize("target,name", TABLE, ids=[f"{target}.{name}" for target, name in TABLE])
def test_an_unmade_object_is_refused(target, name):
    outcomes, started, ending = _outcomes(target)
    if name not in outcomes:
        where = "in this call" if started == name else f"before this call (last started: {started})"
        pytest.fail(f"the child ended {where}: {ending}")
    outcome = outcomes[name]
    assert "raised" in outcome, f"an unmade object was used: {outcome}"
    refused = REFUSAL.match(outcome["message"])
    assert refused, outcome
    assert outcome["raised"] == "TypeError", outcome
    assert target == "module" or refused.group(1) == target


def test_an_unmade_argument_of_a_made_object_is_refused_naming_its_class(child):
    child.run("""
        import lvu_engine as e
        from unmade_calls import unmade
        checks = [
            (lambda: e.physical_tensor_id_t(3) == unmade(e.physical_tensor_id_t), "physical_tensor_id_t"),
            (lambda: e.add_peer(0, unmade(e.Communicator)), "Communicator"),
        ]
        for call, name in checks:
            try:
                call()
            except TypeError as error:
                assert f"lvu_engine.{name} object is uninitialised" in str(error), str(error)
            else:
                raise AssertionError(f"an unmade {name} was used")
    """, env={"PYTHONPATH": f"{build_dir() / 'python'}:{pathlib.Path(__file__).parent}"})


def test_none_and_unmade_objects_as_arguments_are_refused(child, tmp_path, management_service):
    # Every binding that takes an object of the module, called on a made
    # object with None, then an unmade object, in its place: each raises, and
    # none ends the interpreter (a None checkpoint reached run_iter's
    # producer thread).
    program = write_program(tmp_path)
    checkpoint = checkpoint_dir(tmp_path)
    result = child.run(f"""
        import torch
        import lvu_engine as e
        from unmade_calls import object_argument_calls, run_object_arguments
        d = e.DBN({program!r})
        c = d.load_checkpoint({str(checkpoint)!r})
        out = d.run(c, [torch.zeros(4)], "fwd")
        made = {{"DBN": d, "Checkpoint": c, "LVUTensor": c.get_tensor("w"), "ModelOutput": out,
                 "TensorLayout": c.get_symbol_properties("w"), "physical_tensor_id_t": e.physical_tensor_id_t(3),
                 "Communicator": e.Communicator(b"x"), "ProfileContext": e.ProfileContext()}}
        run_object_arguments(made)
        print("calls:", sorted(call for call, *_ in object_argument_calls()))
        print("done")
    """, mock=False, env={"QVML_SERVER": management_service,
                          "PYTHONPATH": f"{build_dir() / 'python'}:{pathlib.Path(__file__).parent}"}, check=False)
    outcomes, started = {}, None
    lines = result.stdout.splitlines()
    for line in lines:
        if line.startswith("{"):
            record = json.loads(line)
            if "started" in record:
                started = record["started"]
            else:
                outcomes[record["call"]] = record
    assert result.returncode == 0 and lines and lines[-1] == "done", (
        f"the child ended (exit status {result.returncode}) in {started}\n{result.stderr[-3000:]}")
    calls = [line for line in lines if line.startswith("calls:")][0]
    for expected in ("DBN.run_iter#0@0", "DBN.run#0@0", "DBN.adopt_checkpoint#0@0",
                     "Checkpoint.activate_tensor_set_checkpoint#0@1", "module.send#0@0"):
        assert repr(expected) in calls, calls
    refused_wrongly = {}
    for name, outcome in outcomes.items():
        if "raised" not in outcome:
            refused_wrongly[name] = outcome
        elif name.endswith("/None") and outcome["raised"] != "TypeError":
            refused_wrongly[name] = outcome
        elif name.endswith("/unmade") and not (REFUSAL.match(outcome["message"]) and outcome["raised"] == "TypeError"):
            refused_wrongly[name] = outcome
    assert not refused_wrongly, refused_wrongly


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, lambda c: pickle.loads(pickle.dumps(c))],
                         ids=["copy", "deepcopy", "pickle"])
def test_communicators_still_copy_and_pickle(duplicate):
    made = duplicate(lvu_engine.Communicator(b"\x01peer"))
    assert isinstance(made, lvu_engine.Communicator) and made.bytes == b"\x01peer"


def test_an_object_made_by_new_then_initialised_is_usable():
    tensor_id = unmade(lvu_engine.physical_tensor_id_t)
    tensor_id.__init__(7)
    assert tensor_id.id == 7 and tensor_id == lvu_engine.physical_tensor_id_t(7)
    communicator = unmade(lvu_engine.Communicator)
    communicator.__setstate__((b"state",))
    assert communicator.bytes == b"state"
