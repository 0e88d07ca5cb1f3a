"""Training targets back to line instances, and the line-instance record."""
import numpy as np
import pytest
import torch

from ostrel_trazel.data.targets import target_to_lines
from ostrel_trazel.data.transforms import LineInst
from ostrel_trazel.labelspace import LabelSpace


def sample_target():
    points = np.zeros((3, 4, 2))
    points[0, :2] = [[0.1, 0.2], [0.5, 0.25]]
    points[0, 2:] = points[0, 1]  # padded slots repeat the last real vertex
    points[1] = [[0.0, 0.0], [0.25, 0.5], [0.5, 0.5], [1.0, 1.0]]
    valid = np.array([[1, 1, 0, 0], [1, 1, 1, 1], [0, 0, 0, 0]], bool)
    return {"labels": np.array([3, 1, 0]), "points": points, "valid": valid,
            "inst_mask": np.array([True, True, False]), "heatmap": None}


def test_target_to_lines_takes_real_instances_and_valid_slots_in_pixels():
    lines = target_to_lines(sample_target(), None, (200, 100))
    assert [type(ln) for ln in lines] == [LineInst, LineInst]
    assert [ln.category_id for ln in lines] == [3, 1]
    np.testing.assert_array_equal(lines[0].points, [[20.0, 20.0], [100.0, 25.0]])
    np.testing.assert_array_equal(lines[1].points, [[0, 0], [50, 50], [100, 50], [200, 100]])
    assert lines[0].cut_ends == (False, False) and lines[0].points.dtype == np.float64


def test_target_to_lines_reads_tensors_and_falls_back_to_class_vertex_counts():
    target = {k: torch.as_tensor(v) for k, v in sample_target().items() if k in ("labels", "points", "inst_mask")}
    target["labels"] = torch.tensor([3, 4, 1])
    target["points"] = target["points"].float()
    lines = target_to_lines(target, LabelSpace.load("lines"), (10, 10))
    # power_line keeps 2 vertices, field_edge up to 8 (all 4 slots here); the third instance is padding.
    assert [len(ln.points) for ln in lines] == [2, 4]
    assert len(target_to_lines({"labels": np.zeros(0), "points": np.zeros((0, 4, 2)), "valid": np.zeros((0, 4))},
                               None, (5, 5))) == 0


@pytest.mark.parametrize("change, message", [
    ({"points": np.zeros((3, 4))}, r"points must be \(G, P, 2\), got \(3, 4\)"),
    ({"labels": np.zeros(2)}, r"labels must be \(3,\)"),
    ({"valid": np.zeros((3, 5))}, r"valid must be \(3, 4\)"),
    ({"inst_mask": np.zeros(4)}, r"inst_mask must be \(3,\)"),
])
def test_target_to_lines_refuses_mismatched_shapes(change, message):
    with pytest.raises(ValueError, match=message):
        target_to_lines({**sample_target(), **change}, None, (1, 1))


def test_target_to_lines_needs_labels_and_points():
    with pytest.raises(KeyError):
        target_to_lines({"points": np.zeros((1, 2, 2))}, None, (1, 1))


def test_line_inst_normalises_its_fields():
    inst = LineInst([[1, 2], [3, 4]], 2.0, cut_ends=(1, 0))
    assert inst.points.dtype == np.float64 and inst.points.shape == (2, 2)
    assert inst.category_id == 2 and type(inst.category_id) is int
    assert inst.cut_ends == (True, False)
    assert LineInst(np.zeros((0, 2)), 1).cut_ends == (False, False)
