"""Training targets back to line instances.

One sample's target, as the target builder makes it, holds per instance g:

* ``labels`` (G,): category ids;
* ``points`` (G, P, 2): vertex slots in canvas fractions of the model frame,
  the first n slots the real vertices, the rest repeating the last one;
* ``valid`` (G, P): true on the real slots (optional: without it each
  instance takes its class's vertex count from the label space);
* ``inst_mask`` (G,): true for real instances (optional: all real).

Values may be tensors (any device) or anything NumPy converts; other keys
(such as ``heatmap``) are not read.
"""
from __future__ import annotations

import numpy as np

from ostrel_trazel.data.transforms import LineInst


def _host(x) -> np.ndarray:
    if hasattr(x, "detach"):
        x = x.detach().cpu().numpy()
    return np.asarray(x)


def _shape(a: np.ndarray) -> str:
    return str(tuple(int(d) for d in a.shape))


def target_to_lines(target, labelspace, frame_wh) -> list:
    """The real instances of one sample's target as `LineInst` records in
    pixels of the (W, H) model frame, in instance order."""
    width, height = frame_wh
    labels = _host(target["labels"])
    points = _host(target["points"]).astype(np.float64)
    if points.ndim != 3 or points.shape[2] != 2:
        raise ValueError(f"target_to_lines: points must be (G, P, 2), got {_shape(points)}")
    g, p = points.shape[:2]
    if labels.shape != (g,):
        raise ValueError(f"target_to_lines: labels must be ({g},) for points {_shape(points)}, got {_shape(labels)}")
    if "valid" in target:
        valid = _host(target["valid"]).astype(bool)
        if valid.shape != (g, p):
            raise ValueError(f"target_to_lines: valid must be ({g}, {p}) for points {_shape(points)}, "
                             f"got {_shape(valid)}")
    else:
        table = np.asarray(labelspace.n_points_table)
        counts = table[labels.astype(np.int64)]
        valid = np.arange(p)[None, :] < counts[:, None]
    if "inst_mask" in target:
        real = _host(target["inst_mask"]).astype(bool)
        if real.shape != (g,):
            raise ValueError(f"target_to_lines: inst_mask must be ({g},) for points {_shape(points)}, "
                             f"got {_shape(real)}")
    else:
        real = np.ones(g, dtype=bool)
    scale = np.array([float(width), float(height)])
    return [LineInst(points[i][valid[i]] * scale, int(labels[i])) for i in range(g) if real[i]]
