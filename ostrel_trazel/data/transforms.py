"""Training-sample line instances.

A training sample carries its lines as `LineInst` records in pixels of the
sample's frame: the vertices, the class and which of the two ends were made by
cutting the line at a crop or chip border.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Tuple

import numpy as np

from ostrel_trazel.geometry import as_points


@dataclass(eq=False)
class LineInst:
    """One line of a training sample.

    ``points`` becomes an (N, 2) float64 array, ``category_id`` an int and
    ``cut_ends`` a pair of booleans (first vertex cut, last vertex cut).
    Records compare by identity: their vertex arrays have no single truth value.
    """

    points: np.ndarray
    category_id: int
    cut_ends: Tuple[bool, bool] = (False, False)

    def __post_init__(self) -> None:
        self.points = as_points(self.points)
        self.category_id = int(self.category_id)
        first, last = self.cut_ends
        self.cut_ends = (bool(first), bool(last))
