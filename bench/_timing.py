"""Timing shared by the benchmark scripts."""
import time


def best_time(fn, repeat):
    """The fastest of `repeat` calls of fn(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best
