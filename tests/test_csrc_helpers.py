"""The shared C++ helpers, through a module built for the tests only."""
import dataclasses
import pickle
import pydoc

import numpy as np
import pytest
import torch

from tests import trazel_probe as probe


@pytest.mark.parametrize("value, expected", [
    (3, 3), (3.9, 3), (-2.5, -2), (True, 1), (np.float32(7.7), 7), (np.int64(-4), -4), (2 ** 80, 2 ** 63 - 1),
])
def test_integer_argument_accepts_any_real_number(value, expected):
    assert probe.arg_int(value) == expected


@pytest.mark.parametrize("value", ["3", b"3", None, [1], 1j, object()])
def test_integer_and_float_arguments_refuse_non_numbers(value):
    with pytest.raises(TypeError, match="value must be a real number, got "):
        probe.arg_int(value)
    with pytest.raises(TypeError, match="value must be a real number, got "):
        probe.arg_float(value)


@pytest.mark.parametrize("value, error", [(float("inf"), OverflowError), (float("nan"), ValueError)])
def test_integer_argument_raises_like_int_on_non_finite(value, error):
    with pytest.raises(error):
        probe.arg_int(value)
    with pytest.raises(error):
        int(value)


def test_float_argument_keeps_value():
    assert probe.arg_float(2) == 2.0 and isinstance(probe.arg_float(2), float)
    assert np.isnan(probe.arg_float(float("nan")))


@pytest.mark.parametrize("fn, good, bad", [
    (probe.arg_dict, {}, type("D", (dict,), {})()),
    (probe.arg_list, [], type("L", (list,), {})()),
    (probe.arg_tuple, (), [1]),
    (probe.arg_str, "x", type("S", (str,), {})("x")),
])
def test_exact_kinds(fn, good, bad):
    assert fn(good) == good
    with pytest.raises(TypeError, match="value must be a "):
        fn(bad)
    with pytest.raises(TypeError):
        fn(None)


@pytest.mark.parametrize("value, expected", [("", False), ("no", True), (0.0, False), ([0], True), (None, False)])
def test_truth(value, expected):
    assert probe.truth(value) is expected


@pytest.mark.parametrize("fn, value", [
    (probe.cfg_int, "7"), (probe.cfg_int, 7.9), (probe.cfg_int, True),
    (probe.cfg_float, "2.5"), (probe.cfg_float, 3),
    (probe.cfg_str, 3), (probe.cfg_str, None),
    (probe.cfg_list, (1, 2)), (probe.cfg_list, "ab"),
])
def test_configuration_values_convert_like_the_host(fn, value):
    host = {probe.cfg_int: int, probe.cfg_float: float, probe.cfg_str: str, probe.cfg_list: list}[fn]
    got = fn(value)
    assert got == host(value) and type(got) is host


def test_configuration_conversion_errors_are_the_hosts():
    with pytest.raises(ValueError):
        probe.cfg_int("x")
    with pytest.raises(TypeError):
        probe.cfg_float(None)
    items = [1, 2]
    assert probe.cfg_list(items) is not items


@pytest.mark.parametrize("value, text", [("M", "'M'"), (0.0, "0.0"), (-0.0, "-0.0"), (float("inf"), "inf"),
                                         (float("nan"), "nan")])
def test_repr_is_the_hosts(value, text):
    assert probe.repr(value) == text


@pytest.mark.parametrize("dims, text", [([9, 4], "(9, 4)"), ([5], "(5,)"), ([], "()")])
def test_shape_as_python_tuple(dims, text):
    assert probe.shape_str(dims) == text == str(tuple(dims))


def test_sorted_keys_as_python_list():
    assert probe.sorted_keys_str(["b", "a", "it's"]) == repr(sorted(["b", "a", "it's"]))


def test_plain_class():
    c = probe.Counter()
    assert (c.bump(), c.bump(), c.double) == (1, 2, 4)
    assert vars(c) == {"count": 2}
    assert probe.Counter.make().count == 5 and probe.Counter.twice(4) == 8
    assert (type(c).__module__, type(c).__qualname__) == ("tests.trazel_probe", "Counter")
    with pytest.raises(AttributeError):
        c.double = 3


def built_classes():
    from ostrel_trazel.evaluation.linescore import LinescoreEvaluator
    from ostrel_trazel.evaluation.rastergrade import PixelPRF
    from ostrel_trazel.losses.criterion import TrazelCriterion
    from ostrel_trazel.losses.matcher import PolylineHungarianMatcher
    from ostrel_trazel.models import heads
    from ostrel_trazel.models.trazel_detr import TrazelDETR
    return [probe.Counter, probe.Scale, LinescoreEvaluator, PixelPRF, TrazelCriterion, PolylineHungarianMatcher,
            heads.MLP, heads.ClassHead, heads.PointHead, heads.LineHeatmapHead, TrazelDETR]


@pytest.mark.parametrize("cls", built_classes(), ids=lambda c: c.__name__)
def test_help_shows_the_constructor_under_its_own_name(cls):
    init = vars(cls)["__init__"]
    assert init.__name__ == "__init__" and init.__doc__.startswith("__init__(self")
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert "__init__(self" in text and "__init(" not in text


def test_a_renamed_constructor_still_refuses_bad_calls_as_before():
    with pytest.raises(TypeError, match=r"^__init\(\): incompatible function arguments"):
        probe.Counter(1, 2)


def test_data_class_runs_post_init_on_construction_and_replace():
    r = probe.Record("a", 2)
    assert dataclasses.is_dataclass(r) and r.width == 2.0 and isinstance(r.width, float)
    assert dataclasses.replace(r, width=3).width == 3.0
    assert dataclasses.asdict(r) == {"name": "a", "width": 2.0, "tags": []}
    assert pickle.loads(pickle.dumps(r)) == r
    assert probe.Record("b").tags is not probe.Record("c").tags
    with pytest.raises(ValueError, match="width must be >= 0"):
        probe.Record("a", -1)
    with pytest.raises(ValueError):
        dataclasses.replace(r, width=-1)


def test_torch_module_subclass_behaves_like_any_module():
    m = probe.Scale(3)
    assert isinstance(m, torch.nn.Module)
    assert list(m.state_dict()) == ["steps", "lin.weight", "lin.bias"]
    out = m(torch.ones(2, 3))
    out.sum().backward()
    assert m.lin.weight.grad is not None and m.width == 3
    assert type(m).__module__ == "tests.trazel_probe"


def test_no_grad_guard_restores_mode_on_every_path():
    assert probe.under_no_grad(torch.is_grad_enabled) is False
    assert torch.is_grad_enabled()

    def boom():
        raise KeyError("x")

    with pytest.raises(KeyError):
        probe.under_no_grad(boom)
    assert torch.is_grad_enabled()


def test_autocast_off_guard_restores_callers_state():
    with torch.autocast("cpu", dtype=torch.bfloat16):
        assert probe.under_autocast_off("cpu", torch.is_autocast_cpu_enabled) is False
        with pytest.raises(ZeroDivisionError):
            probe.under_autocast_off("cpu", lambda: 1 / 0)
        assert torch.is_autocast_cpu_enabled()
    assert not torch.is_autocast_cpu_enabled()


@pytest.mark.parametrize("value, shape", [
    ([[1, 2], [3, 4]], (2, 2)), ([], (0, 2)), ([1, 2], (1, 2)), (np.zeros((3, 3)), (3, 2)),
    (np.zeros((4, 2), np.float32), (4, 2)),
])
def test_line_conversion(value, shape):
    out = probe.to_line(value)
    assert out.shape == shape and out.dtype == np.float64


def test_line_conversion_refuses_bad_shapes_and_copies():
    with pytest.raises(ValueError, match=r"points must be \(N, 2\), got \(3,\)"):
        probe.to_line([1, 2, 3])
    with pytest.raises(ValueError):
        probe.to_line([[1, 2], [3]])
    src = np.ones((2, 2))
    out = probe.to_line(src)
    out[0, 0] = 5
    assert src[0, 0] == 1
