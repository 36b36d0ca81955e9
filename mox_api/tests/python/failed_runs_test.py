"""Runs that fail partway on the device: failed_runs_job.py's program of 12
virtual nodes, 4096 elements a node, whose schedule "fail_K" fails at
instruction K of 36 (an operand the simulated device will not sum), after a
good run, in one process and in jobs of 2 and 3 ranks where the leader's part
fails. Every read gathers every node's bytes and is compared with torch:
- the failed run's outputs (y, h) hold no value: they read as refused ("holds
  no value of this checkpoint"), never as the mix of new and old nodes the
  device left, and "next", which takes h as its input, is refused as having
  uninitialized inputs rather than computing on that mix;
- the input the failed run wrote (x) stays written: it reads as written, and a
  run that gives no input computes with it, after which every output holds
  its value again;
- the error keeps the runtime's "Failed to run schedule ...!" and says above
  it which schedule the caller ran, where it failed (the instruction, in
  debug mode, where each instruction is its own device run) and that the
  outputs hold no value.
A job passes only when mpiexec exits 0 and every rank left its completion
marker."""

import pathlib

import pytest
import torch

import ownership_model as om
from conftest import build_dir, run_job, same

JOB = pathlib.Path(__file__).resolve().parent / "failed_runs_job.py"
TIMEOUT_SECONDS = 240
INSTRUCTIONS = 36
# In h's step, in t's, and in y's: the device leaves h and y mixed, h new and
# y old, h new and y mixed.
FAILING = [6, 17, 30]
SIZE = 12 * 4096
W, X0, X1 = om.values(10, SIZE), om.values(1, SIZE), om.values(2, SIZE)
TAKEN = f"refused: {om.IO_TAKEN}"
UNSET = f"refused: {om.UNINITIALIZED}"


def y_of(x):
    return x + W + W + x


def h_of(x):
    return x + W


def expected():
    return [("fwd", y_of(X0)),
            ("after fwd: x", X0), ("after fwd: y", y_of(X0)), ("after fwd: h", h_of(X0)),
            ("next", h_of(X0) + W),
            ("after the failed run: x", X1), ("after the failed run: y", TAKEN),
            ("after the failed run: h", TAKEN), ("next on the failed run's h", UNSET),
            ("fwd on the written input", y_of(X1)),
            ("after fwd again: x", X1), ("after fwd again: y", y_of(X1)), ("after fwd again: h", h_of(X1)),
            ("next again", h_of(X1) + W)]


def describe(value):
    if not isinstance(value, torch.Tensor):
        return value
    nodes = value.reshape(12, -1)
    return "tensor with nodes " + ", ".join(f"{float(n[0])}.." for n in nodes)


def message_problems(k, message, debug):
    """What the failed run's error text lacks."""
    wanted = ["Failed to run schedule ", f"_fail_{k}!", f'Run of schedule "fail_{k}" failed on the device',
              "the checkpoint's outputs hold no value until a run makes them again"]
    wanted.append(f"Instruction {k} of {INSTRUCTIONS} (section " if debug
                  else f"which of its {INSTRUCTIONS} instructions")
    lacking = [text for text in wanted if text not in message]
    # The caller's words come above the runtime's.
    if not lacking and message.index("Run of schedule") > message.index("Failed to run schedule"):
        lacking.append("the context above the runtime's text")
    return lacking


@pytest.mark.parametrize("ranks, debug", [(1, False), (1, True), (2, False), (3, True)])
def test_a_failed_run_leaves_its_outputs_without_value_and_its_input_written(tmp_path, management_service, ranks,
                                                                             debug):
    results = tmp_path / "results.pt"
    args = [JOB, build_dir(), tmp_path / "work", results] + (["debug"] if debug else []) + FAILING
    run_job(tmp_path, management_service, ranks, args, TIMEOUT_SECONDS)
    got = torch.load(results)
    assert sorted(got) == FAILING
    wrong = []
    for k in FAILING:
        steps = [(label, value) for label, value in got[k] if label != "message"]
        messages = [value for label, value in got[k] if label == "message"]
        if [label for label, _ in steps] != [label for label, _ in expected()]:
            wrong.append(f"fail_{k}: steps {[label for label, _ in steps]}")
            continue
        wrong += [f"fail_{k}: {label}: {describe(g)}, want {describe(w)}"
                  for (label, g), (_, w) in zip(steps, expected()) if not same(g, w)]
        lacking = message_problems(k, messages[0], debug)
        if lacking:
            wrong.append(f"fail_{k}: the error lacks {lacking}:\n{messages[0]}")
    assert not wrong, "\n".join(wrong)
