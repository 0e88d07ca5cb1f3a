"""Raster input and georeferencing: GeoTIFFs and plain pictures through rasterio.

Pixel coordinates are continuous, x right and y down, with the origin at the
top-left corner of the top-left pixel; a ``GeoRef`` maps them to world
coordinates of its CRS through a six-number affine geotransform.
"""
from __future__ import annotations

import json
import warnings
from dataclasses import dataclass
from typing import Optional, Sequence, Tuple

import numpy as np
import rasterio
from affine import Affine
from pyproj import CRS, Transformer
from rasterio.errors import NotGeoreferencedWarning
from rasterio.windows import Window

# Percentiles of the contrast stretch, and the longest side read to estimate them.
STRETCH_PERCENTILES = (2.0, 98.0)
_STRETCH_SAMPLE_SIDE = 1024


@dataclass(frozen=True)
class GeoRef:
    """Pixel-to-world affine transform of a raster and its CRS text (None: no CRS)."""

    transform: Affine
    crs: Optional[str] = None

    def pixel_to_world(self, points) -> np.ndarray:
        p = np.asarray(points, dtype=np.float64).reshape(-1, 2)
        a, b, c, d, e, f = self.transform[:6]
        return np.column_stack((a * p[:, 0] + b * p[:, 1] + c, d * p[:, 0] + e * p[:, 1] + f))

    def world_to_pixel(self, points) -> np.ndarray:
        p = np.asarray(points, dtype=np.float64).reshape(-1, 2)
        a, b, c, d, e, f = (~self.transform)[:6]
        return np.column_stack((a * p[:, 0] + b * p[:, 1] + c, d * p[:, 0] + e * p[:, 1] + f))

    def window(self, x0, y0) -> "GeoRef":
        """The georeference of a chip whose top-left pixel is (x0, y0)."""
        return GeoRef(self.transform * Affine.translation(x0, y0), self.crs)

    def to_json(self) -> dict:
        return {"transform": [float(v) for v in self.transform[:6]], "crs": self.crs or None}

    @classmethod
    def from_json(cls, d: dict) -> "GeoRef":
        return cls(Affine(*d["transform"]), d.get("crs"))


def crs_to_string(crs) -> Optional[str]:
    """"AUTHORITY:CODE" when the CRS has one, else its WKT; None for no CRS."""
    if crs is None:
        return None
    if not isinstance(crs, CRS):
        crs = CRS.from_user_input(crs.to_wkt() if hasattr(crs, "to_wkt") else crs)
    auth = crs.to_authority(min_confidence=90)
    return f"{auth[0]}:{auth[1]}" if auth else crs.to_wkt()


def _open_quiet(src):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", NotGeoreferencedWarning)
        return rasterio.open(src)


def _open(src) -> Tuple[object, bool]:
    """(dataset, close flag): an open dataset is handed back unclosed; a path is opened."""
    if isinstance(src, rasterio.io.DatasetReader):
        return src, False
    return _open_quiet(src), True


def read_raster_georef(src):
    """(GeoRef, width, height, band count, sample type name) of a raster file."""
    with _open_quiet(src) as ds:
        crs = crs_to_string(ds.crs) if ds.crs else None
        return GeoRef(ds.transform, crs), ds.width, ds.height, ds.count, ds.dtypes[0]


def image_size(src) -> Tuple[int, int]:
    """(width, height) of a picture."""
    with _open_quiet(src) as ds:
        return ds.width, ds.height


_BOUND_KEYS = ("west", "south", "east", "north")


def _normalise_bounds(b) -> Tuple[float, float, float, float]:
    if isinstance(b, dict) and "bounds" in b:
        b = b["bounds"]
    if isinstance(b, dict):
        missing = [k for k in _BOUND_KEYS if k not in b]
        if missing:
            raise ValueError(f"bounds lack {missing}; expected west, south, east, north")
        vals = [b[k] for k in _BOUND_KEYS]
    else:
        vals = list(b)
        if len(vals) != 4:
            raise ValueError(f"bounds must be [west, south, east, north], got {b!r}")
    w, s, e, n = (float(v) for v in vals)
    if not (np.isfinite([w, s, e, n]).all() and e > w and n > s):
        raise ValueError(f"bounds must be finite with east > west and north > south, got {[w, s, e, n]}")
    return w, s, e, n


def load_bounds_file(path) -> dict:
    """A bounds map from a JSON file: {"west", "south", "east", "north"} or {"bounds": [w, s, e, n]}."""
    with open(path, encoding="utf-8") as f:
        d = json.load(f)
    w, s, e, n = _normalise_bounds(d)
    out = {"west": w, "south": s, "east": e, "north": n}
    if isinstance(d, dict) and "crs" in d:
        out["crs"] = d["crs"]
    return out


def georef_from_bounds(bdict, W, H, crs: str = "EPSG:4326") -> GeoRef:
    """North-up georeference of a W x H picture spanning the bounds in CRS ``crs``."""
    w, s, e, n = _normalise_bounds(bdict)
    return GeoRef(Affine((e - w) / W, 0.0, w, 0.0, -(n - s) / H, n), crs)


def reproject_fn(src_crs, dst_crs):
    """A function mapping (n, 2) points from src_crs to dst_crs; None when both are one CRS."""
    a, b = CRS.from_user_input(src_crs), CRS.from_user_input(dst_crs)
    if a == b:
        return None
    t = Transformer.from_crs(a, b, always_xy=True)

    def apply(points) -> np.ndarray:
        p = np.asarray(points, dtype=np.float64).reshape(-1, 2)
        x, y = t.transform(p[:, 0], p[:, 1])
        return np.column_stack((x, y))

    return apply


def _band_list(ds, bands: Sequence[int]) -> list:
    bands = [int(b) for b in bands]
    if ds.count == 1:
        return [1, 1, 1]  # a single-band raster reads as grey
    if len(bands) == 1:
        bands = bands * 3
    if len(bands) != 3:
        raise ValueError(f"bands must name 3 bands (red, green, blue), got {bands}")
    bad = [b for b in bands if not 1 <= b <= ds.count]
    if bad:
        raise ValueError(f"bands {bad} outside 1..{ds.count}")
    return bands


def compute_stretch(ds, bands=(1, 2, 3)):
    """Per-band (low, high) sample values at the stretch percentiles, from a decimated read."""
    idx = _band_list(ds, bands)
    scale = max(1.0, max(ds.width, ds.height) / _STRETCH_SAMPLE_SIDE)
    shape = (len(idx), max(1, int(ds.height / scale)), max(1, int(ds.width / scale)))
    data = ds.read(idx, out_shape=shape, masked=True).astype(np.float64)
    out = []
    for band in data:
        vals = band.compressed()
        vals = vals[np.isfinite(vals)]
        if vals.size == 0:
            out.append((0.0, 1.0))
            continue
        lo, hi = np.percentile(vals, STRETCH_PERCENTILES)
        out.append((float(lo), float(hi)))
    return out


def _band_to_uint8(band: np.ndarray, stretch: str, lo_hi) -> np.ndarray:
    """One band of samples as uint8: stretched linearly from (low, high) to 0..255, or clipped."""
    if stretch == "percentile":
        lo, hi = lo_hi
        scale = 255.0 / (hi - lo) if hi > lo else 255.0
    else:
        lo, scale = 0.0, 1.0
        if band.dtype == np.uint8:
            return band
    if band.dtype.kind in "ui" and band.dtype.itemsize <= 2:
        # a lookup table over every possible sample value: one gather per pixel
        info = np.iinfo(band.dtype)
        values = np.arange(info.min, info.max + 1, dtype=np.float64)
        lut = np.clip((values - lo) * scale, 0, 255).astype(np.uint8)
        return lut[band.astype(np.int64) - info.min] if info.min else lut[band]
    f = band.astype(np.float32)
    f -= np.float32(lo)
    f *= np.float32(scale)
    np.nan_to_num(f, copy=False, nan=0.0)
    np.clip(f, 0, 255, out=f)
    return f.astype(np.uint8)


def read_raster_window(ds, x0, y0, w, h, bands=(1, 2, 3), stretch="percentile", stretch_bounds=None):
    """The (h, w, 3) uint8 RGB window at (x0, y0); parts beyond the raster are black."""
    x0, y0, w, h = int(x0), int(y0), int(w), int(h)
    idx = _band_list(ds, bands)
    if stretch == "percentile" and stretch_bounds is None:
        stretch_bounds = compute_stretch(ds, bands)
    out = np.zeros((h, w, 3), dtype=np.uint8)
    ix0, iy0 = max(x0, 0), max(y0, 0)
    ix1, iy1 = min(x0 + w, ds.width), min(y0 + h, ds.height)
    if ix1 <= ix0 or iy1 <= iy0:
        return out
    inner = ds.read(idx, window=Window(ix0, iy0, ix1 - ix0, iy1 - iy0))
    dst = out[iy0 - y0:iy1 - y0, ix0 - x0:ix1 - x0]
    for i in range(3):
        bounds = stretch_bounds[i] if stretch == "percentile" else None
        dst[..., i] = _band_to_uint8(inner[i], stretch, bounds)
    return out


def read_raster_rgb(src, bands=(1, 2, 3), stretch="percentile") -> np.ndarray:
    """The whole raster as (H, W, 3) uint8 RGB."""
    ds, close = _open(src)
    try:
        sb = compute_stretch(ds, bands) if stretch == "percentile" else None
        return read_raster_window(ds, 0, 0, ds.width, ds.height, bands, stretch, sb)
    finally:
        if close:
            ds.close()
