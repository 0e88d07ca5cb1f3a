"""TrazelJSON: annotation documents of images and their polyline annotations.

A document is COCO-like: ``images``, ``annotations`` and ``categories`` lists
plus an ``info`` map. Annotation vertices are (n, 2) float64 pixel (x, y)
arrays in memory and lists of pairs on disk. Ids are issued by the document:
each ``next_*_id`` gives one more than the largest id added so far (0 first).
"""
from __future__ import annotations

import json
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from ostrel_trazel.geometry import as_points

FORMAT = "trazel-json"
VERSION = 1


def _as_vertices(points) -> np.ndarray:
    # An (n, 2) float64 array is kept as it is (records may share a caller's
    # array); anything else is normalised into a new one.
    if isinstance(points, np.ndarray) and points.dtype == np.float64 and points.ndim == 2 and points.shape[1] == 2:
        return points
    return as_points(points)


@dataclass
class TrazelImage:
    """One picture of a document; ``file_name`` is relative to the document's folder."""

    id: int
    file_name: str
    width: int
    height: int
    source: Optional[str] = None
    group: Optional[str] = None
    parent: Optional[Dict[str, Any]] = None
    geo: Optional[Dict[str, Any]] = None

    def to_dict(self) -> dict:
        d = {"id": self.id, "file_name": self.file_name, "width": self.width, "height": self.height}
        for key in ("source", "group", "parent", "geo"):
            value = getattr(self, key)
            if value is not None:
                d[key] = value
        return d

    @classmethod
    def from_dict(cls, d: dict) -> "TrazelImage":
        return cls(d["id"], d["file_name"], d["width"], d["height"], d.get("source"), d.get("group"),
                   d.get("parent"), d.get("geo"))


@dataclass
class TrazelAnnotation:
    """One polyline of an image (``image_id`` -1: of no image) in its pixels.

    ``cut_ends`` flags the first and last vertex as made by a cut (a chip or
    raster border) rather than being a true end of the line.
    """

    id: int
    image_id: int
    category_id: int
    points: np.ndarray
    attributes: Dict[str, Any] = field(default_factory=dict)
    parent_annotation_id: Optional[int] = None
    cut_ends: Tuple[bool, bool] = (False, False)
    score: Optional[float] = None
    iscrowd: bool = False

    def __post_init__(self) -> None:
        self.points = _as_vertices(self.points)
        self.cut_ends = (bool(self.cut_ends[0]), bool(self.cut_ends[1]))
        if self.attributes is None:
            self.attributes = {}

    def to_dict(self) -> dict:
        d = {"id": self.id, "image_id": self.image_id, "category_id": self.category_id,
             "points": self.points.tolist(), "attributes": self.attributes,
             "cut_ends": list(self.cut_ends)}
        if self.parent_annotation_id is not None:
            d["parent_annotation_id"] = self.parent_annotation_id
        if self.score is not None:
            d["score"] = self.score
        if self.iscrowd:
            d["iscrowd"] = True
        return d

    @classmethod
    def from_dict(cls, d: dict) -> "TrazelAnnotation":
        return cls(d["id"], d["image_id"], d["category_id"], np.asarray(d["points"], dtype=np.float64).reshape(-1, 2),
                   dict(d.get("attributes") or {}), d.get("parent_annotation_id"),
                   tuple(d.get("cut_ends", (False, False))), d.get("score"), bool(d.get("iscrowd", False)))


class TrazelDoc:
    """Images, annotations, categories and free-form ``info`` of one dataset part."""

    def __init__(self, categories=(), images=(), annotations=(), info=None) -> None:
        self.categories: List[dict] = [dict(c) for c in categories]
        self.images: List[TrazelImage] = []
        self.annotations: List[TrazelAnnotation] = []
        self.info: Dict[str, Any] = dict(info or {})
        self._next_image = 0
        self._next_annotation = 0
        for image in images:
            self.add_image(image)
        for ann in annotations:
            self.add_annotation(ann)

    @classmethod
    def new(cls, categories, source: str = "unknown", labelspace: Optional[str] = None) -> "TrazelDoc":
        """An empty document over the categories, noting its source format and label space."""
        return cls(categories, info={"format": FORMAT, "version": VERSION, "source": source,
                                     "labelspace": labelspace})

    def next_image_id(self) -> int:
        return self._next_image

    def next_annotation_id(self) -> int:
        return self._next_annotation

    def add_image(self, image: TrazelImage) -> TrazelImage:
        self.images.append(image)
        self._next_image = max(self._next_image, int(image.id) + 1)
        return image

    def add_annotation(self, ann: TrazelAnnotation) -> TrazelAnnotation:
        self.annotations.append(ann)
        self._next_annotation = max(self._next_annotation, int(ann.id) + 1)
        return ann

    def annotations_of(self, image_id: int) -> List[TrazelAnnotation]:
        return [a for a in self.annotations if a.image_id == image_id]

    def per_class_counts(self) -> Dict[str, int]:
        """Annotations per class name, every category listed (ids without a category by their number)."""
        names = {c["id"]: c["name"] for c in self.categories}
        counts = {c["name"]: 0 for c in self.categories}
        for a in self.annotations:
            name = names.get(a.category_id, str(a.category_id))
            counts[name] = counts.get(name, 0) + 1
        return counts

    # ------------------------------------------------------------ files
    def to_dict(self) -> dict:
        return {"info": self.info, "categories": self.categories,
                "images": [i.to_dict() for i in self.images],
                "annotations": [a.to_dict() for a in self.annotations]}

    @classmethod
    def from_dict(cls, d: dict) -> "TrazelDoc":
        return cls(d.get("categories", ()), [TrazelImage.from_dict(i) for i in d.get("images", ())],
                   [TrazelAnnotation.from_dict(a) for a in d.get("annotations", ())], d.get("info"))

    def save(self, path) -> None:
        """Writes the document as JSON through a temporary file and one atomic replace."""
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        tmp = path.with_name(path.name + ".tmp")
        tmp.write_text(json.dumps(self.to_dict()), encoding="utf-8")
        os.replace(tmp, path)

    @classmethod
    def load(cls, path) -> "TrazelDoc":
        return cls.from_dict(json.loads(Path(path).read_text(encoding="utf-8")))
