"""Class, point and line-heatmap heads and the MLP."""
import math

import pytest
import torch
from torch import nn

from ostrel_trazel.models import heads
from ostrel_trazel.models.heads import MLP, PRIOR_BIAS, ClassHead, LineHeatmapHead, PointHead


def widths(mlp):
    return [(layer.in_features, layer.out_features) for layer in mlp.layers]


def test_prior_bias_is_one_percent():
    assert PRIOR_BIAS == -math.log(99.0) == -4.59511985013459
    assert 1.0 / (1.0 + math.exp(-PRIOR_BIAS)) == pytest.approx(0.01, abs=1e-15)


def test_module_publishes_its_names():
    for name in ("PRIOR_BIAS", "MLP", "ClassHead", "PointHead", "LineHeatmapHead"):
        assert hasattr(heads, name)
    for cls in (MLP, ClassHead, PointHead, LineHeatmapHead):
        assert issubclass(cls, nn.Module) and cls.__module__ == "ostrel_trazel.models.heads"


@pytest.mark.parametrize("args, expected", [
    ((4, 8, 2), [(4, 8), (8, 8), (8, 2)]),
    ((4, 8, 2, 2), [(4, 8), (8, 2)]),
    ((4, 8, 2, 1), [(4, 2)]),
    ((4, 8, 2, 0), [(4, 2)]),
    ((4, 8, 2, -3), [(4, 2)]),
    ((4.9, 8, 2), [(4, 8), (8, 8), (8, 2)]),
])
def test_mlp_widths(args, expected):
    assert widths(MLP(*args)) == expected


def test_mlp_names_and_forward_relu_between_layers_only():
    mlp = MLP(in_dim=3, hidden_dim=5, out_dim=2, num_layers=2)
    assert [n for n, _ in mlp.named_parameters()] == [
        "layers.0.weight", "layers.0.bias", "layers.1.weight", "layers.1.bias"]
    x = torch.randn(7, 4, 3)
    l0, l1 = mlp.layers
    expected = l1(torch.relu(l0(x)))
    assert torch.equal(mlp(x), expected)
    single = MLP(3, 5, 2, 1)
    assert torch.equal(single(x), single.layers[0](x))  # no ReLU after the last layer
    assert mlp(x.double().to(torch.float32)).dtype == torch.float32


@pytest.mark.parametrize("cls, args", [
    (MLP, ("4", 8, 2)), (MLP, (4, 8, None)), (ClassHead, (16, "3", 4)), (PointHead, ("256",)),
    (PointHead, (256, "8")), (LineHeatmapHead, (256, "128")), (LineHeatmapHead, (256, 128, 1, "x")),
])
def test_constructors_refuse_non_numbers(cls, args):
    with pytest.raises(TypeError):
        cls(*args)


def test_class_head_construction():
    head = ClassHead(d_model=16.7, num_classes=3, p_max=4)
    assert (head.p_max, head.num_classes) == (4, 3)
    assert [n for n, _ in head.named_parameters()] == ["proj.weight", "proj.bias"]
    assert head.proj.weight.shape == (3, 16)
    bound = math.sqrt(6.0 / (16 + 3))
    assert head.proj.weight.abs().max() <= bound
    assert torch.all(head.proj.bias == torch.tensor(PRIOR_BIAS, dtype=torch.float32))
    assert list(head.buffers()) == []


def test_class_head_reads_the_prior_when_built(monkeypatch):
    monkeypatch.setattr(heads, "PRIOR_BIAS", -1.5)
    assert torch.all(ClassHead(4, 2, 1).proj.bias == -1.5)


def test_class_head_pools_consecutive_point_queries():
    torch.manual_seed(0)
    head = ClassHead(6, 3, 4)
    hs = torch.randn(2, 8, 6)
    out = head(hs)
    assert out.shape == (2, 2, 3) and out.dtype == torch.float32
    expected = torch.stack([head.proj(hs[:, :4].mean(1)), head.proj(hs[:, 4:].mean(1))], 1)
    assert torch.allclose(out, expected, atol=1e-6)
    assert torch.all(head(torch.zeros(1, 4, 6)) == torch.tensor(PRIOR_BIAS, dtype=torch.float32))
    assert head(torch.zeros(2, 0, 6)).shape == (2, 0, 3)


def test_class_head_accepts_a_slice_of_the_query_axis():
    torch.manual_seed(1)
    head = ClassHead(6, 2, 4)
    full = torch.randn(2, 20, 6)
    assert torch.allclose(head(full[:, 8:16]), head(full[:, 8:16].contiguous()))
    assert torch.allclose(head(full.transpose(0, 1).contiguous().transpose(0, 1)[:, 4:12]),
                          head(full[:, 4:12]), atol=1e-6)


@pytest.mark.parametrize("shape, error, message", [
    ((2, 10, 6), ValueError, "^10 point queries is not a multiple of p_max=4$"),
    ((2, 8), ValueError, "not enough values to unpack"),
    ((2, 8, 6, 1), ValueError, "too many values to unpack"),
])
def test_class_head_shape_errors(shape, error, message):
    with pytest.raises(error, match=message):
        ClassHead(6, 2, 4)(torch.zeros(shape))


def test_class_head_zero_p_max_divides_by_zero():
    with pytest.raises(ZeroDivisionError):
        ClassHead(6, 2, 0)(torch.zeros(1, 4, 6))


@pytest.mark.parametrize("p_max", [-4, 2**70])
def test_class_head_message_names_the_stored_p_max(p_max):
    with pytest.raises(ValueError, match=f"^10 point queries is not a multiple of p_max={p_max}$"):
        ClassHead(6, 2, p_max)(torch.zeros(2, 10, 6))


def test_class_head_keeps_callers_autocast_and_widens_result():
    torch.manual_seed(2)
    head = ClassHead(16, 3, 2)
    hs = torch.randn(2, 6, 16)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        mixed = head(hs)
        assert torch.is_autocast_cpu_enabled()
    assert mixed.dtype == torch.float32
    reference = head.proj(hs.view(2, 3, 2, 16).mean(2))
    lowered = torch.nn.functional.linear(
        hs.view(2, 3, 2, 16).mean(2).bfloat16(), head.proj.weight.bfloat16(), head.proj.bias.bfloat16()).float()
    assert torch.equal(mixed, lowered) and not torch.equal(mixed, reference)


@pytest.mark.parametrize("kwargs, expected", [
    ({}, [(256, 256), (256, 256), (256, 2)]),
    ({"hidden_dim": 0}, [(256, 256), (256, 256), (256, 2)]),
    ({"hidden_dim": None}, [(256, 256), (256, 256), (256, 2)]),
    ({"d_model": 128, "hidden_dim": 64}, [(128, 64), (64, 64), (64, 2)]),
    ({"num_layers": 1}, [(256, 2)]),
])
def test_point_head_widths_and_zero_last_layer(kwargs, expected):
    head = PointHead(**kwargs)
    assert widths(head.mlp) == expected
    assert [n for n, _ in head.named_parameters()][:2] == ["mlp.layers.0.weight", "mlp.layers.0.bias"]
    last = head.mlp.layers[-1]
    assert torch.count_nonzero(last.weight) == 0 and torch.count_nonzero(last.bias) == 0
    if len(head.mlp.layers) > 1:
        assert torch.count_nonzero(head.mlp.layers[0].weight) > 0


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.bfloat16])
def test_fresh_point_head_returns_float32_zeros(dtype):
    head = PointHead(8, 4)
    out = head(torch.randn(3, 5, 8).to(dtype))
    assert out.shape == (3, 5, 2) and out.dtype == torch.float32 and torch.count_nonzero(out) == 0


def test_point_head_computes_in_float32_under_autocast_and_restores_it():
    torch.manual_seed(3)
    head = PointHead(16, 16, 2)
    nn.init.normal_(head.mlp.layers[-1].weight)
    hs = torch.randn(4, 16, dtype=torch.bfloat16, requires_grad=True)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        out = head(hs)
        assert torch.is_autocast_cpu_enabled()
        assert torch.get_autocast_cpu_dtype() == torch.bfloat16
    assert out.dtype == torch.float32
    assert torch.equal(out, head.mlp(hs.detach().float()))
    out.sum().backward()
    assert hs.grad is not None and head.mlp.layers[0].weight.grad is not None


def test_point_head_restores_autocast_after_a_shape_error():
    head = PointHead(16)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        with pytest.raises(RuntimeError):
            head(torch.randn(4, 15))
        assert torch.is_autocast_cpu_enabled()
    assert not torch.is_autocast_cpu_enabled()


@pytest.mark.parametrize("mid, groups", [(128, 32), (48, 16), (100, 4), (7, 1), (128.7, 32)])
def test_heatmap_group_count(mid, groups):
    head = LineHeatmapHead(8, mid, 2)
    assert head.net[1].num_groups == groups and head.net[4].num_groups == groups
    assert head.net[1].num_channels == int(mid)


def test_heatmap_head_layout_and_initialisation():
    torch.manual_seed(4)
    head = LineHeatmapHead()
    assert [type(m).__name__ for m in head.net] == ["Conv2d", "GroupNorm", "ReLU", "Conv2d", "GroupNorm", "ReLU"]
    assert [n for n, _ in head.named_parameters()] == [
        "net.0.weight", "net.1.weight", "net.1.bias", "net.3.weight", "net.4.weight", "net.4.bias",
        "out.weight", "out.bias"]
    assert sum(p.numel() for p in head.parameters()) == 443009
    assert list(head.buffers()) == [] and head.net[2].inplace
    assert head.net[0].bias is None and head.net[0].padding == (1, 1)
    assert torch.all(head.out.bias == torch.tensor(-2.19, dtype=torch.float32))
    assert head.out.weight.std().item() == pytest.approx(0.01, rel=0.1)
    for conv in (head.net[0], head.net[3]):
        assert conv.weight.std().item() == pytest.approx(1 / 24, rel=0.05)
    assert torch.all(head.net[1].weight == 1) and torch.all(head.net[1].bias == 0)


def test_heatmap_head_forward():
    torch.manual_seed(5)
    head = LineHeatmapHead(in_ch=16, mid=8, num_classes=5, prior_bias=-1)
    assert torch.all(head.out.bias == -1.0)
    p2 = torch.randn(2, 16, 12, 10)
    before = p2.clone()
    out = head(p2)
    assert out.shape == (2, 5, 12, 10) and out.dtype == torch.float32
    assert torch.equal(p2, before)
    assert torch.equal(out, head.out(head.net(p2)))
    assert head.double()(p2.double()).dtype == torch.float32  # the result is widened/narrowed to float32
    with pytest.raises(RuntimeError):
        head(torch.randn(1, 15, 4, 4).double())
