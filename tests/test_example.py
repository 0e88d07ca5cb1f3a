"""The end-to-end example (what `make demo` runs), in its quick setting, and its glue between the parts."""
import pathlib
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

from ostrel_trazel.data import viz
from ostrel_trazel.data.targets import target_to_lines
from ostrel_trazel.data.trazel_json import TrazelDoc
from ostrel_trazel.geometry import coverage
from ostrel_trazel.labelspace import LabelSpace
from tests.loading import ROOT

sys.path.insert(0, str(ROOT / "examples"))
import end_to_end  # noqa: E402


@pytest.fixture(scope="module")
def converted(tmp_path_factory):
    out = tmp_path_factory.mktemp("scene")
    ls = LabelSpace.load("lines")
    tif, vectors = end_to_end.make_scene(out, 256)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        chips = end_to_end.convert(vectors, tif, ls, out / "tiled", tile=True, chip=128, overlap=32, neg_keep=1.0)
        whole = end_to_end.convert(vectors, tif, ls, out / "whole")
    return ls, chips, whole


def test_quick_run_writes_documents_pictures_and_explained_metrics(tmp_path):
    run = subprocess.run([sys.executable, str(ROOT / "examples" / "end_to_end.py"), str(tmp_path), "--quick"],
                         cwd=tmp_path, capture_output=True, text=True, env={"PYTHONPATH": str(ROOT)}, timeout=600)
    assert run.returncode == 0, run.stderr
    for folder, n_images in (("tiled", 9), ("whole", 1)):
        doc = TrazelDoc.load(tmp_path / folder / "annotations.json")
        assert len(doc.images) == n_images
        for image in doc.images:  # file names are relative to the document's folder
            assert viz.load_rgb(tmp_path / folder / image.file_name).shape == (image.height, image.width, 3)
    for name in ("chips_sheet.png", "overlay.png"):
        assert viz.load_rgb(tmp_path / name).size
    metrics = {line.split()[0]: line for line in run.stdout.splitlines() if line.startswith("  ")}
    assert "5, 10, 20 px" in metrics["mAP"]
    assert "10 px" in metrics["f1@10"] and ">= 0.05" in metrics["f1@10"]
    assert "3 px" in metrics["pixel/f1"]
    assert "ignored_label:canal" in run.stdout  # the unknown class shows in the skip counts
    assert re.search(r"stitched into \d+ lines \(3 true lines\)", run.stdout)


def test_chip_annotations_moved_by_their_origin_lie_on_the_whole_raster_lines(converted):
    ls, chips, whole = converted
    truth = {a.category_id: a.points for a in whole.annotations}
    assert sorted(truth) == [1, 2, 3]  # the canal has no class in "lines"
    for image in chips.images:
        for ann in chips.annotations_of(image.id):
            on_raster = ann.points + end_to_end.chip_origin(image)
            assert coverage(on_raster, truth[ann.category_id], 1e-6) == 1.0


def test_targets_give_back_the_chip_annotations(converted):
    ls, chips, _ = converted
    targets = end_to_end.targets_from_annotations(chips, ls, 128)
    for b, image in enumerate(chips.images):
        anns = chips.annotations_of(image.id)
        sample = {k: v[b] for k, v in targets.items()}
        lines = target_to_lines(sample, ls, (128, 128))
        assert [line.category_id for line in lines] == [a.category_id for a in anns]
        for line, ann in zip(lines, anns):
            assert len(line.points) == ls.spec(ann.category_id).n_points
            np.testing.assert_allclose(line.points[[0, -1]], ann.points[[0, -1]], atol=1e-4)
            assert distance_to_polyline(line.points, ann.points).max() < 1e-3  # float32 slots


def distance_to_polyline(points, line):
    """Each point's distance to the nearest segment of the line."""
    a, b = line[:-1], line[1:]
    t = np.einsum("psk,sk->ps", points[:, None] - a, b - a) / ((b - a) ** 2).sum(1)
    nearest = a + np.clip(t, 0, 1)[..., None] * (b - a)
    return np.linalg.norm(points[:, None] - nearest, axis=2).min(1)
