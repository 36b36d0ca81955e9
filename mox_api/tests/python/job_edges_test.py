"""Edges of IO-memory ownership in jobs: fixed sequences of
job_edges_job.py over two checkpoints of one program (12 virtual nodes,
1 MiB shards), in one process and in jobs of 2 and 3 ranks, against the
management-service stand-in. Every step of a job, run or read, must give
what one process gives, byte for byte over every rank's shards, or the same
refusal: both are held to one table of outcomes, computed with torch:
- "marked", "marked_list": a's input is taken over by b's write, marked
  valid again by a over b's bytes, then b runs (on its written input, or a
  new one) and a runs on the marked input. The followers waive the input
  check of a run the leader allowed: a runs on the bytes the memory holds
  on every rank.
- "failed_run", "failed_reload": b's run or reload fails after the leader
  sent it, on every rank; a's input and output were taken over all the same.
  A job refuses the input b's failed run wrote, which one process keeps: a
  follower may have failed before it wrote it.
- A run that every follower fails (QV_FOLLOWER_FAIL_KIND=8) before it takes
  the memory back from b: the leader wrote and ran on its own nodes only, so
  a's input and output hold no value of a (one process has no such failure);
  an HBM copy every follower fails (the third request of kind 31; the runs
  before it take the memory with the first two) leaves b's memory b's on them
  while the leader took it, and a's next write and run still reach every
  rank.
A job passes only when mpiexec exits 0 and every rank left its completion
marker."""

import pathlib

import pytest
import torch

import ownership_model as om
from conftest import build_dir, run_job, same

JOB = pathlib.Path(__file__).resolve().parent / "job_edges_job.py"
TIMEOUT_SECONDS = 180
SEQUENCES = ["marked", "marked_list", "failed_run", "failed_reload"]
P = om.PROGRAMS[1]


def play(tmp_path, management_service, ranks, sequences, extra=None):
    """Each sequence's steps and outcomes, as the job's leader saw them."""
    results = tmp_path / "results.pt"
    run_job(tmp_path, management_service, ranks, [JOB, build_dir(), tmp_path / "work", results, *sequences],
            TIMEOUT_SECONDS, extra)
    return torch.load(results)


def y_of(x, tag):
    """fwd's output for input x and the checkpoint whose w has `tag`."""
    w = om.values(tag, P.size)
    return x + w + w


A, B = 10, 20  # the tags of a's and b's w
XA, XB, V, VB = (om.values(tag, P.size) for tag in (1, 2, 3, 4))
TAKEN = f"refused: {om.IO_TAKEN}"
UNSET = f"refused: {om.UNINITIALIZED}"


def reads(label, a_x, a_y, b_x, b_y):
    return [(f"{label}: a.x", a_x), (f"{label}: a.y", a_y), (f"{label}: b.x", b_x), (f"{label}: b.y", b_y)]


def marked(b_input):
    return [("a runs", y_of(XA, A)), ("b writes x", "done"), ("a marks x", "done"), ("b runs", y_of(b_input, B)),
            *reads("after b's run", TAKEN, TAKEN, b_input, y_of(b_input, B)),
            ("a runs on the marked input", y_of(b_input, A)),
            *reads("after a's run", b_input, y_of(b_input, A), TAKEN, TAKEN)]


# What one process gives, step by step.
ALONE = {
    "marked": marked(V),
    "marked_list": marked(VB),
    "failed_run": [("a runs", y_of(XA, A)), ("b fails", "refused: maximum valid instruction id"),
                   *reads("after b's failed run", TAKEN, TAKEN, XB, TAKEN), ("a runs on its input", UNSET)],
    "failed_reload": [("a runs", y_of(XA, A)),
                      ("b reloads a missing directory", "refused: Unable to open safetensors file"),
                      *reads("after b's failed reload", TAKEN, TAKEN, TAKEN, TAKEN), ("a runs on its input", UNSET)],
}
# Where a job departs: the leader cannot tell how far a follower got before
# its run failed, so after a run that failed on a follower the input it
# wrote is refused too.
IN_JOB = {("failed_run", "after b's failed run: b.x"): TAKEN}


def differences(got, want):
    labels = [label for label, _ in got]
    if labels != [label for label, _ in want]:
        return [f"steps {labels}"]
    return [f"{label}: {describe(g)}, want {describe(w)}" for (label, g), (_, w) in zip(got, want) if not same(g, w)]


def describe(value):
    if not isinstance(value, torch.Tensor):
        return value
    return f"tensor starting {value[:2].tolist()}, sum {float(value.double().sum())}"


@pytest.mark.parametrize("ranks", [1, 2, 3])
def test_a_job_meets_each_edge_as_one_process_does(tmp_path, management_service, ranks):
    got = play(tmp_path, management_service, ranks, SEQUENCES)
    assert list(got) == SEQUENCES
    wrong = {}
    for sequence in SEQUENCES:
        want = [(label, IN_JOB.get((sequence, label), value) if ranks > 1 else value)
                for label, value in ALONE[sequence]]
        found = differences(got[sequence], want)
        if found:
            wrong[sequence] = found
    assert not wrong, "\n".join(f"{s}:\n  " + "\n  ".join(lines) for s, lines in wrong.items())


FAILED_ON_FOLLOWERS = {
    # A run (kind 8): what the leader wrote and made lies on its nodes only.
    "follower_failed_run": [
        ("b writes x and y", "done"), ("a runs, and fails on the followers", "refused: FOLLOWER ERRORS"),
        *reads("after a's run", TAKEN, TAKEN, TAKEN, TAKEN), ("a runs on its input", UNSET)],
    # An HBM copy (kind 31): the leader took b's memory, the followers did
    # not; a's write and run reach every rank all the same.
    "follower_failed_copy": [
        ("a runs", y_of(XA, A)), ("b runs", y_of(XB, B)),
        ("a takes its HBM copy, and fails on the followers", "refused: FOLLOWER ERRORS"),
        *reads("after a's HBM copy", TAKEN, TAKEN, TAKEN, TAKEN), ("a writes x", "done"),
        ("a runs on its written input", y_of(V, A)), *reads("after a's run", V, y_of(V, A), TAKEN, TAKEN)],
}


@pytest.mark.parametrize("ranks, kind, sequence", [(2, 8, "follower_failed_run"), (3, 8, "follower_failed_run"),
                                                   (3, "31@3", "follower_failed_copy")])
def test_a_request_its_followers_failed_leaves_no_foreign_shard_to_read_or_run_on(tmp_path, management_service,
                                                                                   ranks, kind, sequence):
    got = play(tmp_path, management_service, ranks, [sequence], {"QV_FOLLOWER_FAIL_KIND": str(kind)})
    found = differences(got[sequence], FAILED_ON_FOLLOWERS[sequence])
    assert not found, "\n".join(found)
