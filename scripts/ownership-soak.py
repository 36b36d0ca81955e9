#!/usr/bin/python3
"""Runs the ownership model's seeded sequences for as long as asked, in one
process or in jobs of 2 to 4 ranks, and prints the counts of sequences,
steps and findings (by kind), with the seeds that found something.

    scripts/ownership-soak.py --minutes 30 [--jobs] [--build build] [--exclude dummy,set_target]

Each batch of --batch seeds runs in a fresh process (a job of a random size
with --jobs) against the management-service stand-in this script starts. A
finding names its seed batch: replay it with mox_api/tests/python/ownership_model_job.py.
"""

import argparse
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
JOB = REPO / "mox_api" / "tests" / "python" / "ownership_model_job.py"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, required=True)
    parser.add_argument("--jobs", action="store_true", help="jobs of 2 to 4 ranks (one process otherwise)")
    parser.add_argument("--build", default=str(REPO / "build"))
    parser.add_argument("--exclude", default="-", help="operations or known faults to leave out, comma-separated")
    parser.add_argument("--steps", type=int, default=80)
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--first-seed", type=int, default=None)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    seed = args.first_seed if args.first_seed is not None else random.SystemRandom().randrange(1 << 30)
    deadline = time.monotonic() + args.minutes * 60
    totals = {"processes": 0, "sequences": 0, "steps": 0, "failures made": 0, "findings": {}, "failed processes": 0}
    found = []
    with tempfile.TemporaryDirectory(prefix="ownership-soak-") as tmp:
        tmp = pathlib.Path(tmp)
        socket = tmp / "qvml.sock"
        server = subprocess.Popen([str(build / "bin" / "qvml-test-server"), str(socket), "Stackform QV4-16", "64",
                                   "16"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert server.stdout.readline().strip() == "ready"
        try:
            while time.monotonic() < deadline:
                seeds = list(range(seed, seed + args.batch))
                seed += args.batch
                ranks = random.Random(seeds[0]).choice([2, 3, 4]) if args.jobs else 1
                work = tmp / f"b{seeds[0]}"
                markers = work / "markers"
                markers.mkdir(parents=True)
                results = work / "results.json"
                env = {k: v for k, v in os.environ.items()
                       if not k.startswith(("PMI_", "QVML_", "TORCH_LVU_", "KIVO_RUNTIME_"))}
                env.update(PYTHONPATH=str(build / "python"), QVML_SERVER=f"unix://{socket}",
                           QV_MPI_MARKER_DIR=str(markers))
                command = ["/usr/bin/python3", "-B", str(JOB), str(build), str(work), str(results), str(args.steps),
                           args.exclude, *map(str, seeds)]
                if ranks > 1:
                    command = ["mpiexec.mpich", "-n", str(ranks), *command]
                try:
                    done = subprocess.run(command, cwd=work, env=env, capture_output=True, text=True, timeout=900)
                    code, err = done.returncode, done.stderr
                except subprocess.TimeoutExpired as late:
                    code, err = "timeout", str(late.stderr)
                totals["processes"] += 1
                missing = [r for r in range(ranks) if ranks > 1 and not (markers / f"rank{r}.done").exists()]
                ran = json.loads(results.read_text()) if results.exists() else []
                for r in ran:
                    totals["sequences"] += 1
                    totals["steps"] += sum(r["counts"].values()) + (1 if r["finding"] else 0)
                    totals["failures made"] += sum(r.get("failures", {}).values())
                    if r["finding"]:
                        totals["findings"][r["kind"]] = totals["findings"].get(r["kind"], 0) + 1
                        found.append((ranks, seeds, r["seed"], r["finding"].splitlines()[0][:300], r["log"]))
                        print(f"finding: ranks {ranks} seeds {seeds[0]}..{seeds[-1]} seed {r['seed']}: "
                              f"{r['finding'][:2000]}\n  last steps: {r['log']}", flush=True)
                if code != 0 or missing:
                    totals["failed processes"] += 1
                    found.append((ranks, seeds, None, f"exit {code}, no marker from ranks {missing}",
                                  err.strip().splitlines()[-5:]))
                subprocess.run(["rm", "-rf", str(work)])
                print(json.dumps(totals), flush=True)
        finally:
            server.stdin.close()
            server.wait(timeout=30)
    print("findings:")
    for ranks, seeds, seed_found, text, log in found:
        print(f"  ranks {ranks} seeds {seeds[0]}..{seeds[-1]} seed {seed_found}: {text}\n    last steps: {log}")
    print("totals:", json.dumps(totals))
    return 0


if __name__ == "__main__":
    sys.exit(main())
