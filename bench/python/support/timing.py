"""Timing of the Python benchmarks."""

import statistics
import time


def median_seconds(call, repetitions):
    """The median time of `repetitions` calls, after one warming call whose
    first-touch page faults belong to neither side of a comparison."""
    call()
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)
