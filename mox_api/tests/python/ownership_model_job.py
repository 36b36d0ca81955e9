#!/usr/bin/python3
"""Replays seeded sequences of the ownership model, in one process or as the
leader of a job:

    /usr/bin/python3 ownership_model_job.py BUILD ROOT RESULTS STEPS EXCLUDE SEED...
    mpiexec.mpich -n N /usr/bin/python3 ownership_model_job.py BUILD ROOT RESULTS STEPS EXCLUDE SEED...

EXCLUDE is a comma-separated list of operations or known faults to leave
out ("-" for none). The sequences share the process's session, one after the
other, so a failing seed replays with the seeds before it. RESULTS receives,
as JSON, each sequence's seed, operation counts and finding (with the
operations that led to it). In a job rank 0 leads, every other rank becomes
the follower program, and each rank writes "rank<r>.done" into
QV_MPI_MARKER_DIR at its normal end.
"""

import ctypes
import json
import os
import pathlib
import sys

build, root, results_path, steps, exclude = sys.argv[1:6]
seeds = [int(s) for s in sys.argv[6:]]


def full_file_system(path):
    """A 16 KiB tmpfs at `path`, in a mount namespace of this process's own,
    where saves fail for want of room; None where this process may not
    make one (not root, or in a job, whose ranks share the namespace).
    Made before any thread starts, as unshare requires."""
    if os.geteuid() != 0 or int(os.environ.get("PMI_SIZE", "1")) > 1:
        return None
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, ms_rec, ms_private = 0x00020000, 0x4000, 1 << 18
    path.mkdir(parents=True, exist_ok=True)
    if (libc.unshare(clone_newns) != 0 or libc.mount(b"none", b"/", None, ms_rec | ms_private, None) != 0
            or libc.mount(b"tmpfs", str(path).encode(), b"tmpfs", 0, b"size=16k") != 0):
        return None
    return str(path)


full_fs = full_file_system(pathlib.Path(root).resolve() / "full")

import lvu_engine  # noqa: E402
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import job_rank  # noqa: E402

ranks = job_rank.start(pathlib.Path(build) / "bin" / "mox-follower")

import ownership_model  # noqa: E402

excluded = [] if exclude == "-" else exclude.split(",")
session = ownership_model.Session(pathlib.Path(root) / "session", build, job=ranks > 1, full_fs=full_fs)
results = []
for seed in seeds:
    counts, failures, finding, log = ownership_model.run_sequence(
        session, seed, int(steps), pathlib.Path(root) / f"s{seed}", exclude=excluded)
    results.append({"seed": seed, "counts": counts, "failures": failures, "full_fs": full_fs is not None,
                    "finding": None if finding is None else str(finding),
                    "kind": None if finding is None else finding.kind, "log": log[-20:] if finding else []})
    pathlib.Path(results_path).write_text(json.dumps(results))
    if finding is not None and finding.kind == "error":
        break  # the session may be in no state to go on

job_rank.finish(ranks)
