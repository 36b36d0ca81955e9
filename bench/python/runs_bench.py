#!/usr/bin/python3
"""DBN.run plus the first read of its output, with 4 and 16 MiB inputs and
outputs, on the simulated device, against torch.clone of the input and of
the output's bytes measured in the same run. Goal: at most 2x the peer, and
from 4 to 16 MiB (4x the bytes) the run grows at most 1.15x as much as the
peer over the same sizes.

The goal is the module's: the input's way to the device, the run and the
output's way back. On the program measured for it the device computes
nothing (a device computes apart from the host), and the output's device
bytes are written once beforehand, so that every read copies them. A second
program, whose device computes y = x + w on the host's processor, is shown
beside it without a goal: the device's sums are work the peer does not do.

    LVU_BUILD_DIR=build /usr/bin/python3 bench/python/runs_bench.py [repetitions]
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "support"))
from session import device_session, write_plan_program, write_zero_checkpoint  # noqa: E402
from timing import median_seconds  # noqa: E402
from verdicts import growth_line, information_line  # noqa: E402

MIB = 1 << 20
# Schedule name -> the bytes of its input, weight and output each.
SIZES = {"fwd4": 4 * MIB, "fwd16": 16 * MIB}
# Program -> the section its schedules call ("add_f32": the simulated device
# sums what an instruction reads into what it writes).
PROGRAMS = {"moves": "body", "adds": "add_f32"}


def graph_symbols(schedule):
    return {role: f"{role}{schedule[3:]}" for role in ("x", "y", "w")}


def weights():
    return {graph_symbols(schedule)["w"]: size for schedule, size in SIZES.items()}


def description(section):
    symbols, graphs, parameters = [], [], {}
    for schedule, size in SIZES.items():
        s = graph_symbols(schedule)
        symbols += [{"name": name, "elements": size // 4} for name in s.values()]
        graphs.append({"name": schedule, "inputs": [s["x"]], "outputs": [s["y"]], "uses": [s["x"], s["w"]],
                       "writes": [[s["y"]]]})
        parameters[s["w"]] = [s["w"]]
    return {"symbols": symbols, "graphs": graphs, "parameters": parameters, "section": section}


def prepare(directory):
    """Each program's DBN and zero-weight checkpoint, in a directory of its own."""
    paths = {}
    for program, section in PROGRAMS.items():
        own = directory / program
        own.mkdir()
        paths[program] = (write_plan_program(own, description(section)), write_zero_checkpoint(own, weights()))
    return paths


def measure(torch, app, checkpoint, program, schedule, repetitions):
    s = graph_symbols(schedule)
    x = torch.arange(SIZES[schedule] // 4, dtype=torch.float32)
    if program == "moves":
        expected = torch.full_like(x, 2.5)
        checkpoint.set_tensors({s["y"]: expected})
    else:
        expected = x  # the weights are zero
    y = app.run(checkpoint, [x], schedule)[s["y"]]
    assert torch.equal(y, expected), f"{program} {schedule}: the output is not what the device holds"

    def run_and_read():
        app.run(checkpoint, [x], schedule)[s["y"]]

    def clones():
        x.clone()
        y.clone()

    return {"run": median_seconds(run_and_read, repetitions), "clone": median_seconds(clones, repetitions)}


def report(program, results):
    goal = " (goal 2x)" if program == "moves" else ""
    what = "device computes nothing" if program == "moves" else "device computes y = x + w"
    for schedule, r in results.items():
        print(f"{what}, {SIZES[schedule] // MIB:2d} MiB: run + first output read {r['run'] * 1e3:8.2f} ms vs "
              f"torch.clone of input and output {r['clone'] * 1e3:8.2f} ms = {r['run'] / r['clone']:5.2f}x{goal}")
    growth = results["fwd16"]["run"] / results["fwd4"]["run"]
    peer_growth = results["fwd16"]["clone"] / results["fwd4"]["clone"]
    line = f"{what}, 4 -> 16 MiB: run + first output read grows"
    if program == "moves":
        print(growth_line(line, growth, "torch.clone", peer_growth))
    else:
        print(information_line(line, growth, f"the device's own sums, which torch.clone ({peer_growth:.2f}x) "
                                             "does not do"))


def main():
    repetitions = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    with device_session(prepare) as (torch, lvu_engine, paths):
        # Every program comes before the first checkpoint.
        apps = {program: lvu_engine.DBN(str(dbn)) for program, (dbn, _) in paths.items()}
        checkpoints = {program: apps[program].load_checkpoint(str(ckpt)) for program, (_, ckpt) in paths.items()}
        # One run of each schedule first: what the session still does after
        # loading belongs to no measurement.
        for program, schedule in ((p, s) for p in PROGRAMS for s in SIZES):
            x = torch.zeros(SIZES[schedule] // 4)
            apps[program].run(checkpoints[program], [x], schedule)[graph_symbols(schedule)["y"]]
        results = {program: {schedule: measure(torch, apps[program], checkpoints[program], program, schedule,
                                               repetitions) for schedule in SIZES} for program in PROGRAMS}
    for program in PROGRAMS:
        report(program, results[program])


if __name__ == "__main__":
    main()
