"""Benchmarks: scripts printing their figures against a plain baseline."""
