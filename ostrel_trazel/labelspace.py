"""Label spaces: the line classes a detector knows.

A label space has a name, a vertex-slot count ``p_max`` and classes with ids
1..K, names, vertex counts and RGB colours. Its JSON form is::

    {"name": "lines", "p_max": 16,
     "classes": [{"id": 1, "name": "road", "n_points": 16, "color": [255, 96, 0],
                  "aliases": ["street"]}, ...]}

``aliases`` is optional. Built-in label spaces live as such files in the
``labelspaces`` folder beside this module and are loaded by name.
"""
from __future__ import annotations

import json
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Mapping, Optional, Tuple

import numpy as np

_BUILTIN_DIR = Path(__file__).with_name("labelspaces")
_TOP_KEYS = {"name", "p_max", "classes"}
_CLASS_KEYS = {"id", "name", "n_points", "color", "aliases"}
_REQUIRED_CLASS_KEYS = _CLASS_KEYS - {"aliases"}


@dataclass(frozen=True)
class ClassSpec:
    """One line class: its id, name, vertex count, RGB colour and aliases."""

    id: int
    name: str
    n_points: int
    color: Tuple[int, int, int]
    aliases: Tuple[str, ...] = ()


def builtin_names() -> list:
    """Names of the label spaces shipped with the package, sorted."""
    return sorted(p.stem for p in _BUILTIN_DIR.glob("*.json"))


def _is_int(v: Any) -> bool:
    return isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_))


def _require_int(v: Any, what: str, lo: int, hi: Optional[int] = None) -> int:
    if not _is_int(v):
        raise ValueError(f"{what} must be an integer, got {v!r}")
    v = int(v)
    if v < lo or (hi is not None and v > hi):
        bound = f">= {lo}" if hi is None else f"in {lo}..{hi}"
        raise ValueError(f"{what} must be {bound}, got {v}")
    return v


def _require_name(v: Any, what: str) -> str:
    if not isinstance(v, str) or not v.strip():
        raise ValueError(f"{what} must be a non-empty string, got {v!r}")
    return v


def _check_keys(d: Any, allowed: set, required: set, what: str) -> None:
    if not isinstance(d, Mapping):
        raise ValueError(f"{what} must be a mapping, got {type(d).__name__}")
    unknown = sorted(str(k) for k in d if k not in allowed)
    if unknown:
        raise ValueError(f"{what} has unknown keys {unknown}")
    missing = sorted(required - set(d))
    if missing:
        raise ValueError(f"{what} lacks keys {missing}")


def _parse_color(v: Any, what: str) -> Tuple[int, int, int]:
    if not isinstance(v, (list, tuple)) or len(v) != 3:
        raise ValueError(f"{what} must be a list of three integers 0..255, got {v!r}")
    return tuple(_require_int(c, what, 0, 255) for c in v)


def _parse_class(d: Any, index: int, p_max: int) -> ClassSpec:
    what = f"classes[{index}]"
    _check_keys(d, _CLASS_KEYS, _REQUIRED_CLASS_KEYS, what)
    aliases = d.get("aliases", ())
    if not isinstance(aliases, (list, tuple)):
        raise ValueError(f"{what}.aliases must be a list of strings, got {aliases!r}")
    return ClassSpec(
        id=_require_int(d["id"], f"{what}.id", 1),
        name=_require_name(d["name"], f"{what}.name"),
        n_points=_require_int(d["n_points"], f"{what}.n_points", 2, p_max),
        color=_parse_color(d["color"], f"{what}.color"),
        aliases=tuple(_require_name(a, f"{what}.aliases") for a in aliases),
    )


def _key(label: str) -> str:
    return label.strip().casefold()


class LabelSpace:
    """The classes of a detector, indexed by category id 1..K."""

    def __init__(self, name: str, p_max: int, classes) -> None:
        self._name = _require_name(name, "name")
        self._p_max = _require_int(p_max, "p_max", 2)
        specs = sorted(classes, key=lambda c: c.id)
        if not specs:
            raise ValueError("a label space needs at least one class")
        ids = [c.id for c in specs]
        if ids != list(range(1, len(specs) + 1)):
            raise ValueError(f"class ids must be 1..{len(specs)} without gaps or repeats, got {sorted(ids)}")
        self._classes = tuple(specs)
        self._lookup = {}
        for c in specs:
            if not 2 <= c.n_points <= self._p_max:
                raise ValueError(f"class {c.name!r} has n_points {c.n_points}, outside 2..p_max={self._p_max}")
            for label in (c.name, *c.aliases):
                other = self._lookup.setdefault(_key(label), c.id)
                if other != c.id:
                    raise ValueError(f"label {label!r} names both class {other} and class {c.id}")

    # ------------------------------------------------------------ building
    @classmethod
    def from_dict(cls, mapping: Mapping) -> "LabelSpace":
        """A label space from its JSON form (see the module docstring)."""
        _check_keys(mapping, _TOP_KEYS, _TOP_KEYS, "label space")
        p_max = _require_int(mapping["p_max"], "p_max", 2)
        classes = mapping["classes"]
        if not isinstance(classes, (list, tuple)):
            raise ValueError(f"classes must be a list, got {type(classes).__name__}")
        specs = [_parse_class(d, i, p_max) for i, d in enumerate(classes)]
        return cls(mapping["name"], p_max, specs)

    @classmethod
    def load(cls, path_or_name) -> "LabelSpace":
        """A label space from a JSON file (str or path) or a built-in name."""
        if isinstance(path_or_name, str) and path_or_name in builtin_names():
            path = _BUILTIN_DIR / f"{path_or_name}.json"
        elif isinstance(path_or_name, (str, os.PathLike)):
            path = Path(path_or_name)
            if not path.exists() and isinstance(path_or_name, str) and path.suffix == "" and len(path.parts) == 1:
                raise ValueError(
                    f"no label space file or built-in named {path_or_name!r} (built-in: {builtin_names()})")
        else:
            raise TypeError(f"path_or_name must be a str or a path, got {type(path_or_name).__name__}")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        try:
            return cls.from_dict(json.loads(text))
        except ValueError as err:
            raise ValueError(f"{path}: {err}") from err

    # ------------------------------------------------------------ members
    @property
    def name(self) -> str:
        return self._name

    @property
    def p_max(self) -> int:
        return self._p_max

    @property
    def num_classes(self) -> int:
        return len(self._classes)

    @property
    def classes(self) -> Tuple[ClassSpec, ...]:
        """The class records in id order."""
        return self._classes

    @property
    def n_points_table(self) -> np.ndarray:
        """Vertex count per category id: K + 1 int64 entries, entry 0 unused (0)."""
        return np.array([0] + [c.n_points for c in self._classes], dtype=np.int64)

    @property
    def valid_slot_mask(self) -> np.ndarray:
        """(K + 1, p_max) booleans: row c true on the first n_points slots of class c; row 0 all false."""
        mask = np.zeros((self.num_classes + 1, self._p_max), dtype=bool)
        for c in self._classes:
            mask[c.id, : c.n_points] = True
        return mask

    def spec(self, category_id) -> ClassSpec:
        """The class record of an id; KeyError for an id that names no class."""
        if _is_int(category_id) and 1 <= category_id <= len(self._classes):
            return self._classes[int(category_id) - 1]
        raise KeyError(f"no class with id {category_id!r} in label space {self._name!r}")

    def color(self, category_id) -> Tuple[int, int, int]:
        """The (R, G, B) colour of a class."""
        return self.spec(category_id).color

    def resolve(self, label) -> Optional[int]:
        """The id for a class name or alias (case-insensitive), an id or its text; else None."""
        if _is_int(label):
            return int(label) if 1 <= label <= len(self._classes) else None
        if not isinstance(label, str):
            return None
        found = self._lookup.get(_key(label))
        if found is not None:
            return found
        text = label.strip()
        if text.isascii() and text.isdigit() and 1 <= int(text) <= len(self._classes):
            return int(text)
        return None

    def categories_json(self) -> list:
        """COCO-like category records, one per class in id order."""
        return [
            {"id": c.id, "name": c.name, "supercategory": "line", "n_points": c.n_points, "color": list(c.color)}
            for c in self._classes
        ]

    def __repr__(self) -> str:
        return f"LabelSpace(name={self._name!r}, num_classes={self.num_classes}, p_max={self._p_max})"
