"""Timing of the Python benchmarks."""

import statistics
import time

# Calls made before timing starts, on every side of a comparison alike. One
# is not enough: the C library serves the first several large allocations of
# a size with fresh pages before its mapping threshold adapts, and the device
# threads and the interpreter take a few calls to settle, so a side measured
# first would pay what the side measured after it no longer pays.
WARMING_CALLS = 10


def median_seconds(call, repetitions):
    """The median time of `repetitions` calls, after `WARMING_CALLS` calls
    whose first-touch page faults and wake-ups belong to neither side."""
    for _ in range(WARMING_CALLS):
        call()
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)
