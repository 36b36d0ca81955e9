#!/usr/bin/python3
"""Plants faults in the ownership paths of mox_api, one at a time, and tells
which the ownership model's test catches:

    scripts/plant-faults.py [--build build] [--only name,...] [--list]

For each fault of PLANTS the script changes one place of the sources (an
exact text that must occur once), builds the targets the test needs in the
given build directory, runs ownership_model_test.py's fixed seeds alone
(pytest, from a copy of the tests made at the start), and puts the sources back, also when interrupted. A fault is
caught when the test fails. The table at the end names each fault, whether
it was caught, and the first finding. Run it on a clean tree: the build
directory is left built from the unchanged sources.
"""

import argparse
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
TEST = REPO / "mox_api" / "tests" / "python" / "ownership_model_test.py"
TARGETS = ["lvu_engine", "mox-follower", "mox-fixture-writer", "qvml-test-server"]

# (name, what the fault does, file, text, the text in its place[, more such
# (file, text, the text in its place) of the same fault])
PLANTS = [
    ("follower_failure_keeps_inputs", "a run that fails on a follower leaves the leader's inputs valid",
     "mox_api/src/lib/facade/CheckpointRunOutputs.cpp",
     "  if (!followers.is_ok()) impl->forget_inputs();\n", ""),
    ("takeovers_ignored", "the leader ignores the followers' takeovers",
     "mox_api/src/lib/facade/FollowerTakeovers.cpp",
     "      if (id != own_id) ++(*counts)[id];\n", "      (void)id;\n"),
    ("swap_in_half", "a swap-in skips stale weights while the auxiliary tensors are valid",
     "mox_api/src/lib/checkpoint/CheckpointOwnership.cpp",
     "  if (weights_valid && aux_valid) return {};\n", "  if (weights_valid || aux_valid) return {};\n"),
    ("save_loses_value", "a save loses a value written into a tensor its files lack, and succeeds",
     "mox_api/src/lib/checkpoint/CheckpointSave.cpp",
     "  if (written.empty()) return {};\n", "  (void)written;\n  return {};\n"),
    # Every run makes sure of the HBM copy first, which tells the outputs on
    # its own: the run's fault shows only with the copy's.
    ("run_keeps_outputs", "a run, and the HBM copy it makes first, do not tell earlier outputs that the run "
     "rewrites their buffers",
     "mox_api/src/lib/facade/CheckpointRunOutputs.cpp",
     "  // in between.\n  ++impl->io_epoch;\n", "  // in between.\n",
     [("mox_api/src/lib/facade/CheckpointHbmCopy.cpp",
       "  // buffers that this call may hand to someone else or rewrite.\n  ++impl->io_epoch;\n",
       "  // buffers that this call may hand to someone else or rewrite.\n")]),
    ("hbm_copy_keeps_outputs", "ensure_hbm_copy does not tell earlier outputs that their buffers may go",
     "mox_api/src/lib/facade/CheckpointHbmCopy.cpp",
     "  // buffers that this call may hand to someone else or rewrite.\n  ++impl->io_epoch;\n",
     "  // buffers that this call may hand to someone else or rewrite.\n"),
    ("displaced_keep_inputs", "a checkpoint whose IO memory another took keeps its input marks",
     "mox_api/src/lib/checkpoint/CheckpointOwnership.cpp",
     "  if (!owned.io.is_active() || !owned.checkpoint_io.is_active()) forget_inputs();\n", ""),
    ("displaced_keep_outputs", "a checkpoint whose memory another took keeps its output epoch",
     "mox_api/src/lib/checkpoint/CheckpointOwnership.cpp",
     "  if (!owned.io.is_active() || !has_hbm_copy()) ++io_epoch;\n", ""),
    ("pass_keeps_inputs", "a configuration pass keeps the input marks",
     "mox_api/src/lib/checkpoint/CheckpointLayerAllocation.cpp",
     "  // Its inputs went with the IO memory; the pass gives it other memory.\n  forget_inputs();\n", ""),
    # Displacement forgets the marks and the outputs: the check shows only
    # where its schedules' input check is waived, which that keeps.
    ("io_read_unchecked", "get_tensors of an input or output another checkpoint holds reads its bytes",
     "mox_api/src/lib/checkpoint/CheckpointTensors.cpp",
     "  if (!holds_io_memory()) return true;\n", ""),
    ("output_unheld_read", "get_tensors of an output not made since the memory came back reads it",
     "mox_api/src/lib/checkpoint/CheckpointTensors.cpp",
     "      if (names_schedule_output(*this, target) && !outputs_held.lock()->contains(target)) return true;\n",
     ""),
    ("leader_only_take", "in a job, a checkpoint that takes its IO memory back takes it on the leader alone",
     "mox_api/src/lib/facade/CheckpointHbmCopy.cpp",
     "  if (!impl->holds_io_memory() && scale_out_internal::scale_out_active()) {\n",
     "  if (impl->io_taken_on_followers.load() && scale_out_internal::scale_out_active()) {\n"),
    ("refused_run_writes_nowhere", "in a job, a run the leader refuses does not write its inputs on followers",
     "mox_api/src/lib/facade/CheckpointRunOutputs.cpp",
     "    if (!inputs.empty()) QV_TRY(set_tensors(inputs));\n", ""),
]


def plant_edits(fields):
    """The (file, text, replacement) edits of a PLANTS entry's fields after
    its name and description."""
    path, text, replacement, *more = fields
    return [(path, text, replacement)] + (more[0] if more else [])


def run(command, **kwargs):
    return subprocess.run(command, cwd=REPO, capture_output=True, text=True, **kwargs)


def build(build_dir):
    done = run(["cmake", "--build", str(build_dir), "-j", "3", "--target", *TARGETS])
    return done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]


def first_finding(output):
    for line in output.splitlines():
        found = re.search(r"seed \d+: \w+: .*", line)
        if found:
            return found.group(0)[:160]
    for line in output.splitlines():
        if "Error" in line or "assert" in line:
            return line.strip()[:160]
    return "(no finding in the output)"


def try_plant(build_dir, tests, name, edits, timeout):
    originals = {}
    for path, text, replacement in edits:
        source = REPO / path
        original = originals.setdefault(source, source.read_text())
        now = source.read_text()
        if now.count(text) != 1:
            for changed, kept in originals.items():
                changed.write_text(kept)
            return "stale", f"the text to replace occurs {now.count(text)} times in {path}"
        source.write_text(now.replace(text, replacement))
    try:
        built, log = build(build_dir)
        if not built:
            return "no build", log.strip().splitlines()[-1][:160]
        env_path = str(build_dir.resolve() / "python")
        try:
            tested = run(["/usr/bin/python3", "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider",
                          str(tests / TEST.name),
                          "-k", "every_read_is_the_owners"], timeout=timeout,
                         env={"PYTHONPATH": env_path, "PATH": "/usr/bin:/bin", "LVU_BUILD_DIR": str(build_dir.resolve())})
        except subprocess.TimeoutExpired:
            return "caught", f"the test ran over {timeout} s"
        if tested.returncode == 0:
            return "missed", ""
        return "caught", first_finding(tested.stdout + tested.stderr)
    finally:
        for source, original in originals.items():
            source.write_text(original)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(REPO / "build"))
    parser.add_argument("--only", default="", help="comma-separated names of PLANTS")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--timeout", type=int, default=600)
    args = parser.parse_args()
    if args.list:
        for name, what, *edits in PLANTS:
            print(f"{name}: {what} ({', '.join(path for path, _, _ in plant_edits(edits))})")
        return 0
    build_dir = pathlib.Path(args.build)
    if run(["git", "diff", "--quiet", "--", "mox_api/src"]).returncode != 0:
        print("mox_api/src has changes: plant on a clean tree", file=sys.stderr)
        return 2
    chosen = [p for p in PLANTS if not args.only or p[0] in args.only.split(",")]
    rows = []
    # The tests as they are now, so that editing them meanwhile changes
    # nothing here.
    scratch = tempfile.TemporaryDirectory(prefix="plant-faults-")
    tests = pathlib.Path(scratch.name) / "python"
    shutil.copytree(TEST.parent, tests, ignore=shutil.ignore_patterns("__pycache__"))
    for name, what, *edits in chosen:
        started = time.monotonic()
        outcome, detail = try_plant(build_dir, tests, name, plant_edits(edits), args.timeout)
        rows.append((name, outcome, detail))
        print(f"{name}: {outcome} ({time.monotonic() - started:.0f} s) {detail}", flush=True)
    built, log = build(build_dir)
    if not built:
        print("the unchanged sources no longer build:", log, file=sys.stderr)
    caught = sum(1 for _, outcome, _ in rows if outcome == "caught")
    print(f"\ncaught {caught} of {len(rows)}")
    for name, outcome, detail in rows:
        print(f"  {outcome:8} {name:30} {detail}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
