#!/usr/bin/python3
"""Runs one MPI job test: `mpiexec.mpich -n N <program>` on this host.

Every rank writes "rank<r>.done" into QV_MPI_MARKER_DIR at its normal end;
the job passes only when mpiexec exits 0 and all N markers exist (a rank
that ends early can leave mpiexec exiting 0 after Hydra kills the others).

Usage: run_mpi_job.py N PROGRAM [KEY=VALUE...]   (extra environment)
"""

import os
import subprocess
import sys
import tempfile

TIMEOUT_SECONDS = 50


def main():
    ranks = int(sys.argv[1])
    program = sys.argv[2]
    env = dict(os.environ)
    for item in sys.argv[3:]:
        key, _, value = item.partition("=")
        env[key] = value
    with tempfile.TemporaryDirectory(prefix="mpi_job_") as markers:
        env["QV_MPI_MARKER_DIR"] = markers
        try:
            run = subprocess.run(["mpiexec.mpich", "-n", str(ranks), program], env=env,
                                 capture_output=True, text=True, timeout=TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired as timeout:
            print(f"the job did not end within {TIMEOUT_SECONDS} s")
            print(timeout.stdout or "", timeout.stderr or "", sep="\n")
            return 1
        missing = [r for r in range(ranks) if not os.path.exists(os.path.join(markers, f"rank{r}.done"))]
        if run.returncode != 0 or missing:
            print(run.stdout, run.stderr, sep="\n")
            print(f"mpiexec exited {run.returncode}; ranks without a completion marker: {missing}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
