"""Detector heads, the detector and its building blocks."""
