"""Checkpoints of a program whose symbols lie on virtual nodes 6 to 11 only
(io_on_followers_job.py), which in jobs of 2 and 3 ranks are all the
followers': the leader holds none of their IO memory and sees no run of one
take the IO memory of another, of the same program or of one on all 12 nodes,
which only the followers' answers tell. What a checkpoint had in the memory
another took is forgotten on the leader as in one process (never half its own
and half the other's): its input and output read as refused ("holds no value
of this checkpoint"), and a run or run_iter that gives no input is refused as
having uninitialized inputs rather than computing on the other's input. A run refused for
a value that does not fit changes nothing, on any rank. Any other run, refused or not,
and a write take the memory back on every rank, so the other checkpoint's
input is forgotten in turn and the writer's runs compute with what it wrote;
so does the first write of a checkpoint that holds the memory nowhere yet.
Every read is compared with torch; a job passes only when mpiexec exits 0
and every rank left its completion marker."""

import pathlib

import pytest
import torch

import ownership_model as om
from conftest import build_dir, run_job, same

JOB = pathlib.Path(__file__).resolve().parent / "io_on_followers_job.py"
TIMEOUT_SECONDS = 240
SIZE = 6 * 4096
W = om.values(10, SIZE)
X1, X2, X3, X5, X8 = (om.values(tag, SIZE) for tag in (1, 2, 3, 5, 8))
# Program e's, on all 12 nodes.
W12, X4, X6, X7, X12, X15 = (om.values(tag, 2 * SIZE) for tag in (10, 4, 6, 7, 12, 15))
X14 = om.values(14, SIZE)
TAKEN = f"refused: {om.IO_TAKEN}"
UNSET = f"refused: {om.UNINITIALIZED}"


def y_of(x, w=W):
    return x + w + w


EXPECTED = [("b runs", y_of(X1)),
            ("after b's run: x", X1), ("after b's run: y", y_of(X1)),
            ("a runs", y_of(X2)),
            ("after a took b's memory: x", TAKEN), ("after a took b's memory: y", TAKEN),
            ("b runs on its input", UNSET), ("b's run_iter on its input", UNSET),
            ("a after b's refused runs: x", TAKEN), ("a after b's refused runs: y", TAKEN),
            ("b writes", "done"),
            ("a after b's write: x", TAKEN), ("a after b's write: y", TAKEN),
            ("b runs on its written input", y_of(X3)),
            ("after b's second run: x", X3), ("after b's second run: y", y_of(X3)),
            ("b's run_iter", y_of(X3)),
            ("a runs on its input", UNSET),
            ("c runs", y_of(X4, W12)), ("b runs again", y_of(X5)),
            ("c after b took its memory: x", TAKEN), ("c after b took its memory: y", TAKEN),
            ("c runs on its input", UNSET), ("c runs", y_of(X6, W12)),
            ("b runs on an input that does not fit", "refused: does not fit"),
            ("b runs on a weight that does not fit", "refused: does not fit"),
            ("c after b's refused runs: x", X6), ("c after b's refused runs: y", y_of(X6, W12)),
            ("b after c took its memory: x", TAKEN), ("b after c took its memory: y", TAKEN),
            ("c runs after the load", y_of(X7, W12)), ("f writes", "done"),
            ("c after f's write: x", TAKEN), ("c after f's write: y", TAKEN),
            ("f runs on its written input", y_of(X8)), ("c runs on its input after f's run", UNSET),
            ("c runs before g writes", y_of(X12, W12)), ("g writes", "done"), ("b runs over g's input", y_of(X14)),
            ("g after b's run: x", TAKEN), ("g after b's run: y", TAKEN), ("g writes again", "done"),
            ("b after g's write: x", TAKEN), ("b after g's write: y", TAKEN),
            ("g runs on its written input", y_of(X15, W12))]


def describe(value):
    if not isinstance(value, torch.Tensor):
        return value
    return "tensor with nodes " + ", ".join(f"{float(n[0])}.." for n in value.reshape(-1, 4096))


@pytest.mark.parametrize("ranks", [1, 2, 3])
def test_a_takeover_on_the_followers_alone_forgets_what_the_memory_held(tmp_path, management_service, ranks):
    results = tmp_path / "results.pt"
    run_job(tmp_path, management_service, ranks, [JOB, build_dir(), tmp_path / "work", results], TIMEOUT_SECONDS)
    got = torch.load(results)
    assert [label for label, _ in got] == [label for label, _ in EXPECTED]
    wrong = [f"{label}: {describe(g)}, want {describe(w)}" for (label, g), (_, w) in zip(got, EXPECTED)
             if not same(g, w)]
    assert not wrong, "\n".join(wrong)
