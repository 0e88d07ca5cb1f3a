"""Decoding of model outputs and stitching of chip detections."""
