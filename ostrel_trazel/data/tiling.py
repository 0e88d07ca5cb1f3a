"""Chip grids over a raster and the fragments of lines inside each chip."""
from __future__ import annotations

from typing import List, Tuple

import numpy as np

from ostrel_trazel.data.trazel_json import TrazelAnnotation
from ostrel_trazel.geometry import arc_length, clip_to_box

# A fragment end further than this from its parent line's end was made by the cut.
CUT_EPS = 1e-6


def _origins(size: int, chip: int, stride: int) -> List[int]:
    if size <= chip:
        return [0]
    out = list(range(0, size - chip, stride))
    out.append(size - chip)  # the last chip ends on the raster edge
    return out


def make_grid(W, H, chip, overlap) -> List[Tuple[int, int]]:
    """Chip origins (x0, y0), row by row, covering a W x H raster with chip-side squares.

    Neighbours overlap by ``overlap`` pixels (more at the last row and column,
    which end on the raster edge); a raster smaller than a chip gets one chip.
    """
    W, H, chip, overlap = int(W), int(H), int(chip), int(overlap)
    if chip <= 0:
        raise ValueError(f"chip must be positive, got {chip}")
    if not 0 <= overlap < chip:
        raise ValueError(f"overlap must be in 0..chip-1, got {overlap} for chip {chip}")
    if W <= 0 or H <= 0:
        return []
    stride = chip - overlap
    return [(x0, y0) for y0 in _origins(H, chip, stride) for x0 in _origins(W, chip, stride)]


def chip_annotations(lines, x0, y0, w, h, W, H, min_length=10.0) -> List[TrazelAnnotation]:
    """The pieces of the lines inside the chip at (x0, y0), in chip pixels.

    Each line is clipped to the chip's part of the raster; pieces shorter
    than ``min_length`` are left out. A piece end that is not its parent's
    end is flagged in ``cut_ends``. Fragments name the parent's feature as
    ``parent_annotation_id`` (the parent's own id when it has none).
    """
    bx1, by1 = min(x0 + w, W), min(y0 + h, H)
    origin = np.array([x0, y0], dtype=np.float64)
    out = []
    for line in lines:
        pts = np.asarray(line.points, dtype=np.float64)
        for piece in clip_to_box(pts, float(x0), float(y0), float(bx1), float(by1)):
            if arc_length(piece) < min_length:
                continue
            cuts = (bool(np.linalg.norm(piece[0] - pts[0]) > CUT_EPS),
                    bool(np.linalg.norm(piece[-1] - pts[-1]) > CUT_EPS))
            parent = line.parent_annotation_id if line.parent_annotation_id is not None else line.id
            out.append(TrazelAnnotation(id=-1, image_id=-1, category_id=line.category_id, points=piece - origin,
                                        attributes=dict(line.attributes or {}), parent_annotation_id=parent,
                                        cut_ends=cuts))
    return out
