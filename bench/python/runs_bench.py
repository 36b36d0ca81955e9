#!/usr/bin/python3
"""DBN.run plus the first read of its output, with 4 and 16 MiB inputs and
outputs, on the simulated device, against torch.clone of the input and of
the output's bytes measured in the same run. Limit: at most 2x the peer at
each size. The growth from 4 to 16 MiB is given for information: at 4 MiB
the run's bytes stay cached between the input's write and the output's read,
so the run starts below the peer.

Large outputs, 64 and 256 MiB, on the first program only: the first read
of a run's output alone (the run itself untimed) against
Checkpoint.get_tensors of a weight of the same size in the same run. Limit:
at most 2x the peer, and from 64 to 256 MiB the read grows at most 1.15x as
much as the peer. Both read device bytes into host memory that earlier
results gave back, so neither pays fresh pages for each read.

The limit is the module's: the input's way to the device, the run and the
output's way back. On the program measured for it the device computes
nothing (a device computes apart from the host), and the output's device
bytes are written once beforehand, so that every read copies them. A second
program, whose device computes y = x + w on the host's processor, is shown
beside it for information: the device's sums are work the peer does not do.

    LVU_BUILD_DIR=build /usr/bin/python3 bench/python/runs_bench.py [repetitions]
"""

import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "support"))
from session import device_session, write_plan_program, write_zero_checkpoint  # noqa: E402
from timing import WARMING_CALLS, median_seconds  # noqa: E402
from verdicts import growth_line, information_line, ratio_line  # noqa: E402

MIB = 1 << 20
# Schedule name -> the bytes of its input, weight and output each.
SIZES = {"fwd4": 4 * MIB, "fwd16": 16 * MIB}
# The same for the large outputs, on the "moves" program only (the simulated
# device sums no operand over 64 MiB).
LARGE_SIZES = {"fwd64": 64 * MIB, "fwd256": 256 * MIB}
# Program -> the section its schedules call ("add_f32": the simulated device
# sums what an instruction reads into what it writes).
PROGRAMS = {"moves": "body", "adds": "add_f32"}


def schedules(program):
    return {**SIZES, **LARGE_SIZES} if program == "moves" else SIZES


def graph_symbols(schedule):
    return {role: f"{role}{schedule[3:]}" for role in ("x", "y", "w")}


def weights(program):
    return {graph_symbols(schedule)["w"]: size for schedule, size in schedules(program).items()}


def description(program, section):
    symbols, graphs, parameters = [], [], {}
    for schedule, size in schedules(program).items():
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
        paths[program] = (write_plan_program(own, description(program, section)),
                          write_zero_checkpoint(own, weights(program)))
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


def median_read_seconds(run, read, repetitions):
    """The median time of read(run()), timing the read alone, after
    WARMING_CALLS untimed rounds (as timing.median_seconds)."""
    for _ in range(WARMING_CALLS):
        read(run())
    times = []
    for _ in range(repetitions):
        output = run()
        start = time.perf_counter()
        read(output)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def measure_large(torch, app, checkpoint, schedule, repetitions):
    """The first read of the output of a run against get_tensors of the
    schedule's weight, both of the schedule's size."""
    s = graph_symbols(schedule)
    x = torch.zeros(LARGE_SIZES[schedule] // 4)
    expected = torch.full_like(x, 2.5)
    # Both sides read written device bytes: the simulated device reads pages
    # never written without copying them.
    checkpoint.set_tensors({s["y"]: expected, s["w"]: expected})
    assert torch.equal(app.run(checkpoint, [x], schedule)[s["y"]], expected), f"{schedule}: a wrong output"
    del expected

    def run():
        return app.run(checkpoint, [x], schedule)

    def read(output):
        output[s["y"]]

    return {"read": median_read_seconds(run, read, repetitions),
            "get_tensors": median_seconds(lambda: checkpoint.get_tensors([s["w"]]), repetitions)}


def report_large(results):
    for schedule, r in results.items():
        mib = LARGE_SIZES[schedule] // MIB
        print(f"{mib:3d} MiB: first read of a run's output {r['read'] * 1e3:8.2f} ms vs get_tensors of a weight "
              f"{r['get_tensors'] * 1e3:8.2f} ms")
    for schedule, r in results.items():
        mib = LARGE_SIZES[schedule] // MIB
        print(ratio_line(f"{mib:3d} MiB: output read / get_tensors of a {mib} MiB weight",
                         r["read"] / r["get_tensors"], 2.0))
    growth = results["fwd256"]["read"] / results["fwd64"]["read"]
    peer_growth = results["fwd256"]["get_tensors"] / results["fwd64"]["get_tensors"]
    print(growth_line("64 -> 256 MiB: output read grows", growth, "get_tensors", peer_growth))


def report(program, results):
    moves = program == "moves"
    what = "device computes nothing" if moves else "device computes y = x + w"
    for schedule, r in results.items():
        print(f"{what}, {SIZES[schedule] // MIB:2d} MiB: run + first output read {r['run'] * 1e3:8.2f} ms vs "
              f"torch.clone of input and output {r['clone'] * 1e3:8.2f} ms")
    for schedule, r in results.items():
        line = f"{what}, {SIZES[schedule] // MIB:2d} MiB: run + first output read / torch.clone"
        if moves:
            print(ratio_line(line, r["run"] / r["clone"], 2.0))
        else:
            print(information_line(line, r["run"] / r["clone"], "the device's own sums, which torch.clone does not do"))
    growth = results["fwd16"]["run"] / results["fwd4"]["run"]
    peer_growth = results["fwd16"]["clone"] / results["fwd4"]["clone"]
    line = f"{what}, 4 -> 16 MiB: run + first output read grows"
    if moves:
        # At 4 MiB the run's bytes are still cached between the input's write
        # and the output's read, so the run starts below the peer and its
        # growth says more about the cache than about the code; the 16 MiB
        # ratio above holds the run to its limit.
        small = results["fwd4"]["run"] / results["fwd4"]["clone"]
        print(information_line(line, growth, f"from {small:.2f}x the peer at 4 MiB, where the run's bytes stay "
                                             f"cached; torch.clone grows {peer_growth:.2f}x"))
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
        for program, schedule in ((p, s) for p in PROGRAMS for s in schedules(p)):
            x = torch.zeros(schedules(program)[schedule] // 4)
            apps[program].run(checkpoints[program], [x], schedule)[graph_symbols(schedule)["y"]]
        results = {program: {schedule: measure(torch, apps[program], checkpoints[program], program, schedule,
                                               repetitions) for schedule in SIZES} for program in PROGRAMS}
        large = {schedule: measure_large(torch, apps["moves"], checkpoints["moves"], schedule, repetitions)
                 for schedule in LARGE_SIZES}
    for program in PROGRAMS:
        report(program, results[program])
    report_large(large)


if __name__ == "__main__":
    main()
