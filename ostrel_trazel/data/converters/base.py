"""The result record and the error type shared by the vector converters."""
from __future__ import annotations

from collections import Counter
from dataclasses import dataclass, field
from typing import Any, Dict, List


class ConverterError(ValueError):
    """A conversion that cannot go on: bad options, unusable input files, unwritable pictures."""


@dataclass
class ConverterResult:
    """What one conversion produced: the document, its counts and what was dropped."""

    doc: Any
    n_images: int
    n_annotations: int
    per_class: Dict[str, int]
    skipped: Counter = field(default_factory=Counter)
    warnings: List[str] = field(default_factory=list)
