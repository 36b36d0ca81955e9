#!/usr/bin/python3
"""Runs one scale-out job: `mpiexec.mpich` with N ranks of PROGRAM in a fresh
working directory, rank 0 the leader, the others the follower program.

Every rank writes "rank<r>.done" into QV_MPI_MARKER_DIR at its normal end; the
job passes only when mpiexec exits 0, all N markers exist and the job's output
(each line prefixed by its rank, "[r] ") matches every --expect pattern.

Usage: run_scaleout_job.py N PROGRAM FOLLOWER SCENARIO
           [--rank-env R KEY=VALUE]... [--expect REGEX]...
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

TIMEOUT_SECONDS = 90


def command(args):
    rank_env = {}
    for rank, item in args.rank_env or []:
        key, _, value = item.partition("=")
        rank_env.setdefault(int(rank), []).extend(["-env", key, value])
    cmd = ["mpiexec.mpich", "-prepend-rank"]
    for rank in range(args.ranks):
        if rank > 0:
            cmd.append(":")
        cmd += ["-n", "1"] + rank_env.get(rank, []) + [args.program]
    return cmd


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("ranks", type=int)
    parser.add_argument("program")
    parser.add_argument("follower")
    parser.add_argument("scenario")
    parser.add_argument("--rank-env", nargs=2, action="append", metavar=("RANK", "KEY=VALUE"))
    parser.add_argument("--expect", action="append", default=[])
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="scaleout_") as work:
        markers = os.path.join(work, "markers")
        os.mkdir(markers)
        env = dict(os.environ, QV_MPI_MARKER_DIR=markers, QV_MOX_FOLLOWER=args.follower,
                   QV_SCALEOUT_SCENARIO=args.scenario)
        try:
            run = subprocess.run(command(args), env=env, cwd=work, capture_output=True, text=True,
                                 timeout=TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired as timeout:
            print(f"the job did not end within {TIMEOUT_SECONDS} s")
            print(timeout.stdout or "", timeout.stderr or "", sep="\n")
            return 1
        output = run.stdout + run.stderr
        missing = [r for r in range(args.ranks) if not os.path.exists(os.path.join(markers, f"rank{r}.done"))]
        unmatched = [p for p in args.expect if not re.search(p, output, re.MULTILINE)]
        if run.returncode != 0 or missing or unmatched:
            print(output)
            print(f"mpiexec exited {run.returncode}; ranks without a completion marker: {missing}; "
                  f"patterns not found: {unmatched}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
