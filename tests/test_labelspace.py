"""The label space: built-in set, JSON form, tables and label resolution."""
import copy
import json
import warnings

import numpy as np
import pytest
import torch

from ostrel_trazel.labelspace import ClassSpec, LabelSpace

SMALL = {
    "name": "small",
    "p_max": 6,
    "classes": [
        {"id": 2, "name": "Rail", "n_points": 6, "color": [1, 2, 3]},
        {"id": 1, "name": "road", "n_points": 3, "color": [255, 0, 0], "aliases": ["street", "Lane "]},
    ],
}


@pytest.fixture
def small():
    return LabelSpace.from_dict(SMALL)


def test_builtin_lines_label_space():
    ls = LabelSpace.load("lines")
    assert isinstance(ls, LabelSpace) and ls.name == "lines"
    assert [c.name for c in ls.classes] == ["road", "rail", "power_line", "field_edge"]
    assert [c.id for c in ls.classes] == [1, 2, 3, 4] and ls.num_classes == 4
    assert ls.p_max == 16 and ls.spec(3).n_points == 2
    assert ls.n_points_table.tolist() == [0, 16, 16, 2, 8]


def test_tables_follow_the_classes(small):
    assert small.num_classes == 2 and small.p_max == 6
    table = small.n_points_table
    assert table.dtype == np.int64 and table.tolist() == [0, 3, 6]
    mask = small.valid_slot_mask
    assert mask.dtype == bool and mask.shape == (3, 6)
    assert mask.tolist() == [[False] * 6, [True] * 3 + [False] * 3, [True] * 6]


def test_tables_are_fresh_copies_that_torch_takes_without_warning(small):
    small.n_points_table[1] = 99
    small.valid_slot_mask[0, 0] = True
    assert small.n_points_table[1] == 3 and not small.valid_slot_mask[0, 0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        torch.as_tensor(np.asarray(small.n_points_table), dtype=torch.long)
        torch.as_tensor(np.asarray(small.valid_slot_mask), dtype=torch.bool)


def test_spec_and_color(small):
    spec = small.spec(1)
    assert isinstance(spec, ClassSpec) and spec.name == "road" and spec.n_points == 3
    assert small.spec(np.int64(2)).name == "Rail"
    assert small.color(2) == (1, 2, 3) and all(type(c) is int for c in small.color(2))
    assert [c.id for c in small.classes] == [1, 2]          # id order, whatever the file order


@pytest.mark.parametrize("bad", [0, 3, -1, 1.0, "1", None, True])
def test_spec_of_unknown_id_is_a_key_error(small, bad):
    with pytest.raises(KeyError, match="no class with id"):
        small.spec(bad)
    with pytest.raises(KeyError):
        small.color(bad)


@pytest.mark.parametrize("label, expected", [
    ("road", 1), ("ROAD", 1), ("  rail ", 2), ("street", 1), ("lane", 1),
    ("2", 2), (" 1 ", 1), (2, 2), (np.int64(1), 1),
    ("3", None), ("0", None), ("-1", None), ("1.0", None), ("river", None), ("", None), (None, None),
    (3, None), (True, None), ("²", None),
])
def test_resolve(small, label, expected):
    assert small.resolve(label) == expected


def test_categories_json(small):
    cats = small.categories_json()
    assert cats == [
        {"id": 1, "name": "road", "supercategory": "line", "n_points": 3, "color": [255, 0, 0]},
        {"id": 2, "name": "Rail", "supercategory": "line", "n_points": 6, "color": [1, 2, 3]},
    ]
    json.dumps(cats)
    cats[0]["name"] = "changed"
    assert small.categories_json()[0]["name"] == "road"


def _with(change):
    d = copy.deepcopy(SMALL)
    change(d)
    return d


@pytest.mark.parametrize("mapping, message", [
    ([], "label space must be a mapping"),
    (_with(lambda d: d.pop("p_max")), r"label space lacks keys \['p_max'\]"),
    (_with(lambda d: d.update(extra=1)), r"label space has unknown keys \['extra'\]"),
    (_with(lambda d: d.update(name="")), "name must be a non-empty string"),
    (_with(lambda d: d.update(p_max=6.0)), "p_max must be an integer, got 6.0"),
    (_with(lambda d: d.update(p_max=1)), "p_max must be >= 2, got 1"),
    (_with(lambda d: d.update(classes={})), "classes must be a list"),
    (_with(lambda d: d.update(classes=[])), "at least one class"),
    (_with(lambda d: d["classes"][0].update(id=3)), r"class ids must be 1..2 without gaps or repeats, got \[1, 3\]"),
    (_with(lambda d: d["classes"][0].update(id=1)), r"class ids must be 1..2 without gaps or repeats, got \[1, 1\]"),
    (_with(lambda d: d["classes"][0].update(id=0)), r"classes\[0\].id must be >= 1, got 0"),
    (_with(lambda d: d["classes"][0].update(id=True)), r"classes\[0\].id must be an integer"),
    (_with(lambda d: d["classes"][0].update(n_points=7)), r"classes\[0\].n_points must be in 2..6, got 7"),
    (_with(lambda d: d["classes"][0].update(n_points=1)), r"classes\[0\].n_points must be in 2..6, got 1"),
    (_with(lambda d: d["classes"][0].update(color=[1, 2])), r"classes\[0\].color must be a list of three"),
    (_with(lambda d: d["classes"][0].update(color=[1, 2, 256])), r"classes\[0\].color must be in 0..255"),
    (_with(lambda d: d["classes"][0].pop("color")), r"classes\[0\] lacks keys \['color'\]"),
    (_with(lambda d: d["classes"][0].update(colour=[1, 2, 3])), r"classes\[0\] has unknown keys \['colour'\]"),
    (_with(lambda d: d["classes"][0].update(name="ROAD")), "label 'ROAD' names both class 1 and class 2"),
    (_with(lambda d: d["classes"][0].update(aliases="rails")), r"classes\[0\].aliases must be a list"),
    (_with(lambda d: d["classes"][1].update(aliases=["rail"])), "label 'Rail' names both class 1 and class 2"),
])
def test_from_dict_refuses_bad_input(mapping, message):
    with pytest.raises(ValueError, match=message):
        LabelSpace.from_dict(mapping)


def test_load_from_file_as_str_or_path(tmp_path):
    path = tmp_path / "mine.json"
    path.write_text(json.dumps(SMALL), encoding="utf-8")
    for arg in (path, str(path)):
        ls = LabelSpace.load(arg)
        assert ls.name == "small" and ls.resolve("street") == 1


def test_load_errors_name_the_file(tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text(json.dumps(_with(lambda d: d.update(p_max=2))), encoding="utf-8")
    with pytest.raises(ValueError, match=r"bad.json: classes\[0\].n_points must be in 2..2"):
        LabelSpace.load(bad)
    broken = tmp_path / "broken.json"
    broken.write_text("{", encoding="utf-8")
    with pytest.raises(ValueError, match="broken.json: "):
        LabelSpace.load(broken)
    with pytest.raises(FileNotFoundError):
        LabelSpace.load(tmp_path / "missing.json")
    with pytest.raises(ValueError, match=r"no label space file or built-in named 'line' \(built-in: \['lines'\]\)"):
        LabelSpace.load("line")
    with pytest.raises(TypeError, match="path_or_name must be a str or a path, got dict"):
        LabelSpace.load(SMALL)


def test_label_space_is_read_only(small):
    with pytest.raises(AttributeError):
        small.p_max = 3
    with pytest.raises(AttributeError):
        small.classes[0].n_points = 9
    assert repr(small) == "LabelSpace(name='small', num_classes=2, p_max=6)"
