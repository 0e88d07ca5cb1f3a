"""The main road on a small synthetic scene, from a GeoTIFF and a GeoJSON to scored, drawn lines.

1. Make a georeferenced raster (UTM, 1 m pixels) with a road, a railway and a
   power line drawn into it, and a GeoJSON of those lines in EPSG:4326.
2. Convert them with the built-in label space "lines": once cut into chips
   (training and inference), once as one whole image (the ground truth the
   stitched lines are scored against).
3. Build training targets from the chips' annotations and train a small
   detector for a few steps on the chips.
4. Decode every chip, move its detections into whole-raster pixels, stitch them.
5. Score the stitched lines with both evaluators and draw a contact sheet of
   the chips and an overlay of the stitched lines.

    PYTHONPATH=. /usr/bin/python3 examples/end_to_end.py [out_dir] [--quick]

--quick trains on a smaller scene for fewer steps (the test uses it).
"""
import json
import pathlib
import sys
import tempfile
import time
import warnings

import cv2
import numpy as np
import rasterio
import torch
from pyproj import Transformer
from rasterio.transform import from_origin

from ostrel_trazel.data import viz
from ostrel_trazel.data.converters.geojson import GeoConvertOptions, convert_geo
from ostrel_trazel.evaluation.linescore import LinescoreEvaluator, PredLine
from ostrel_trazel.evaluation.rastergrade import PixelPRF
from ostrel_trazel.geometry import resample_dense
from ostrel_trazel.infer.postprocess import postprocess
from ostrel_trazel.infer.stitch import Fragment, cut_flags, stitch
from ostrel_trazel.labelspace import LabelSpace
from ostrel_trazel.losses.criterion import TrazelCriterion
from ostrel_trazel.models.trazel_detr import TrazelDETR

CRS = "EPSG:32632"
ORIGIN = (500000.0, 4650000.0)  # world position of the raster's top-left corner, 1 m pixels
# A detected end this close to a chip border that is no raster border counts as cut (joinable): the
# detector's ends fall a few pixels short of the border, more than cut_flags' default of 4 px.
EDGE_EPS = 6.0
FULL = dict(size=384, chip=128, overlap=32, steps=200)
QUICK = dict(size=256, chip=128, overlap=32, steps=4)
MODEL = dict(backbone="resnet18", pretrained=False, out_indices=[1, 2, 3], grad_checkpointing=False,
             freeze_bn=False, frozen_stages=-1, d_model=64, nhead=4, dim_feedforward=128, dropout=0.0,
             num_levels=2, coarse_self_attn_layers=0, decoder_layers=2, cross_attn="deformable",
             deformable_points=2, num_instances=8, p_max=None, iterative_refine=True, aux_heatmap=False,
             denoising=None)
# Lines in fractions of the raster side: (class property, colour drawn, thickness, vertices).
LINES = [
    ("road", (250, 250, 250), 5, [(0.02, 0.30), (0.35, 0.36), (0.62, 0.55), (0.98, 0.62)]),
    ("railway", (40, 40, 40), 3, [(0.20, 0.98), (0.30, 0.60), (0.45, 0.30), (0.55, 0.02)]),
    ("power line", (255, 220, 0), 2, [(0.05, 0.85), (0.95, 0.80)]),
    ("canal", (0, 0, 255), 2, [(0.70, 0.95), (0.95, 0.98)]),  # no class of "lines": reported as skipped
]


# ------------------------------------------------------------------ 1. the scene

def make_scene(folder, size):
    """A GeoTIFF with the lines drawn in and a GeoJSON of them in EPSG:4326."""
    rng = np.random.default_rng(0)
    picture = (rng.normal(110, 12, (size, size, 3)) + [0, 30, 0]).clip(0, 255).astype(np.uint8)
    transform = from_origin(*ORIGIN, 1.0, 1.0)
    to_lonlat = Transformer.from_crs(CRS, "EPSG:4326", always_xy=True)
    features = []
    for label, colour, thickness, fractions in LINES:
        px = np.asarray(fractions) * size
        cv2.polylines(picture, [np.round(px).astype(np.int32)], False, colour, thickness, cv2.LINE_AA)
        x, y = transform * (px[:, 0], px[:, 1])
        lon, lat = to_lonlat.transform(x, y)
        features.append({"type": "Feature", "properties": {"class": label},
                         "geometry": {"type": "LineString", "coordinates": np.column_stack([lon, lat]).tolist()}})
    tif, vectors = folder / "scene.tif", folder / "lines.geojson"
    with rasterio.open(tif, "w", driver="GTiff", width=size, height=size, count=3, dtype="uint8",
                       crs=CRS, transform=transform) as ds:
        ds.write(picture.transpose(2, 0, 1))
    vectors.write_text(json.dumps({"type": "FeatureCollection", "features": features}))
    return tif, vectors


def convert(vectors, tif, labelspace, out_dir, **options):
    """Converts, reports what was kept and dropped, and saves the document inside out_dir."""
    # stretch="none": the raster is 8-bit already; the default "percentile" would rescale its colours.
    result = convert_geo(vectors, labelspace, out_dir, GeoConvertOptions(stretch="none", **options), raster=tif)
    result.doc.save(out_dir / "annotations.json")  # file names in the document are relative to out_dir
    print(f"  {out_dir.name}: {result.n_images} images, {result.n_annotations} annotations {result.per_class}, "
          f"skipped {dict(result.skipped)}")
    return result.doc


# ------------------------------------------------------------------ 2. chips as training data

def chip_origin(image):
    return image.parent["x0"], image.parent["y0"]


def load_chips(doc, out_dir):
    """The chip pictures as one float batch (B, 3, chip, chip) in [0, 1]."""
    pictures = [viz.load_rgb(out_dir / image.file_name) for image in doc.images]
    return torch.from_numpy(np.stack(pictures)).permute(0, 3, 1, 2).float() / 255, pictures


def targets_from_annotations(doc, labelspace, chip):
    """Each chip's annotations resampled to their class's vertex count, padded to p_max slots, in chip fractions."""
    per_chip = [doc.annotations_of(image.id) for image in doc.images]
    B, G, P = len(per_chip), max(1, max(len(a) for a in per_chip)), labelspace.p_max
    targets = {"labels": torch.zeros(B, G, dtype=torch.long), "points": torch.zeros(B, G, P, 2),
               "valid": torch.zeros(B, G, P, dtype=torch.bool), "inst_mask": torch.zeros(B, G, dtype=torch.bool)}
    for b, anns in enumerate(per_chip):
        for g, ann in enumerate(anns):
            n = labelspace.spec(ann.category_id).n_points
            pts = resample_dense(ann.points, n) / chip
            slots = np.concatenate([pts, np.repeat(pts[-1:], P - n, 0)])  # the rest repeat the last vertex
            targets["labels"][b, g] = ann.category_id
            targets["points"][b, g] = torch.from_numpy(slots).float()
            targets["valid"][b, g, :n] = True
            targets["inst_mask"][b, g] = True
    return targets


def train(images, targets, labelspace, steps):
    torch.manual_seed(0)
    model = TrazelDETR(labelspace, MODEL)
    criterion = TrazelCriterion(labelspace, None, MODEL["decoder_layers"])
    opt = torch.optim.AdamW(model.param_groups(2e-3, 0.1, 1.0, 1e-4))
    model.train()
    for step in range(steps):
        loss = criterion(model(images, targets), targets)["loss_total"]
        opt.zero_grad()
        loss.backward()
        opt.step()
        if step % 10 == 0 or step == steps - 1:
            print(f"  step {step:3d}  loss {loss.item():.3f}")
    return model.eval()


# ------------------------------------------------------------------ 3. chips back to the whole raster

def detect_and_stitch(model, images, doc, labelspace, chip, W, H, score_thresh, n_true):
    with torch.no_grad():
        per_chip = postprocess(model(images), labelspace, (chip, chip), score_thresh=score_thresh)
    fragments = []
    for index, (image, dets) in enumerate(zip(doc.images, per_chip)):
        x0, y0 = chip_origin(image)
        for det in dets:
            cut = cut_flags(det["points"], x0, y0, chip, chip, W, H, EDGE_EPS)
            fragments.append(Fragment(det["points"] + (x0, y0), det["category_id"], det["score"], index, cut))
    lines = stitch(fragments, labelspace=labelspace)
    print(f"  {len(fragments)} chip detections stitched into {len(lines)} lines ({n_true} true lines)")
    return [PredLine(line["points"], line["category_id"], line["score"]) for line in lines]


def evaluate(preds, truth, labelspace, W, H, score_thresh):
    chamfer = LinescoreEvaluator(labelspace, thresholds=(5.0, 10.0, 20.0), score_thresh=score_thresh)
    chamfer.add_image(0, preds, truth)
    pixels = PixelPRF(tol_px=3.0, score_thresh=score_thresh)
    pixels.add(preds, truth, (W, H))
    m = {**chamfer.summarize(), **pixels.summarize()}
    print(f"  mAP       {m['mAP']:.3f}  Chamfer average precision: a line found when its mean distance to a true"
          f" line of its class is within T px, averaged over classes and T = 5, 10, 20 px; every score ranked")
    print(f"  f1@10     {m['f1@10']:.3f}  lines scored >= {score_thresh} found within T = 10 px"
          f" (precision {m['precision@10']:.3f}, recall {m['recall@10']:.3f})")
    print(f"  pixel/f1  {m['pixel/f1']:.3f}  pixels of lines scored >= {score_thresh} within 3 px of a true line"
          f" (precision {m['pixel/precision']:.3f}) and true-line pixels within 3 px of one (recall"
          f" {m['pixel/recall']:.3f}); any class")
    return m


# ------------------------------------------------------------------ 4. pictures

def draw(pictures, chips, whole, whole_dir, preds, labelspace, out_dir, chip):
    drawn = [viz.draw_polylines(p, chips.annotations_of(i.id), labelspace) for p, i in zip(pictures, chips.images)]
    sheet = viz.save_rgb(out_dir / "chips_sheet.png", viz.contact_sheet(drawn, cols=4, thumb=chip))
    raster = viz.load_rgb(whole_dir / whole.images[0].file_name)
    grid = viz.draw_grid(raster, [chip_origin(i) for i in chips.images], chip)
    overlay = viz.side_by_side(viz.draw_polylines(grid, whole.annotations, labelspace),
                               viz.draw_polylines(raster, preds, labelspace, show_score=True),
                               header="ground truth | stitched detections")
    print(f"  {sheet}\n  {viz.save_rgb(out_dir / 'overlay.png', overlay)}")


def main(argv):
    quick = "--quick" in argv
    args = [a for a in argv if a != "--quick"]
    out_dir = pathlib.Path(args[0] if args else tempfile.mkdtemp(prefix="trazel_demo_"))
    out_dir.mkdir(parents=True, exist_ok=True)
    size, chip, overlap, steps = (QUICK if quick else FULL).values()
    labelspace = LabelSpace.load("lines")
    start = time.perf_counter()

    print("scene and conversion")
    tif, vectors = make_scene(out_dir, size)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the warning when no chip holds a line
        # neg_keep=1.0 keeps the chips without lines too, so the inference below covers the whole raster
        chips = convert(vectors, tif, labelspace, out_dir / "tiled", tile=True, chip=chip, overlap=overlap,
                        neg_keep=1.0)
        whole = convert(vectors, tif, labelspace, out_dir / "whole")

    print(f"training on {len(chips.images)} chips of {chip} px")
    images, pictures = load_chips(chips, out_dir / "tiled")
    model = train(images, targets_from_annotations(chips, labelspace, chip), labelspace, steps)

    print("detection, stitching and scores against the whole-raster annotations")
    preds = detect_and_stitch(model, images, chips, labelspace, chip, size, size, score_thresh=0.05,
                              n_true=len(whole.annotations))
    evaluate(preds, whole.annotations, labelspace, size, size, score_thresh=0.05)
    draw(pictures, chips, whole, out_dir / "whole", preds, labelspace, out_dir, chip)
    print(f"done in {time.perf_counter() - start:.1f} s; everything is in {out_dir}")


if __name__ == "__main__":
    main(sys.argv[1:])
