"""TrazelDETR: configuration, construction, forward pass and parameter groups."""
import copy

import numpy as np
import pytest
import torch
from torch import nn

from ostrel_trazel.labelspace import LabelSpace
from ostrel_trazel.models import trazel_detr
from ostrel_trazel.models.heads import PRIOR_BIAS, ClassHead, LineHeatmapHead
from ostrel_trazel.models.trazel_detr import DN_KEYS, MODEL_KEYS, TrazelDETR
from tests.loading import run_python

BASE_CFG = dict(
    name="tiny", backbone="resnet18", pretrained=False, out_indices=[1, 2, 3], grad_checkpointing=False,
    freeze_bn=False, frozen_stages=-1, d_model=32, nhead=4, dim_feedforward=64, dropout=0.0, num_levels=2,
    coarse_self_attn_layers=0, decoder_layers=2, cross_attn="deformable", deformable_points=2, num_instances=3,
    p_max=None, iterative_refine=True, aux_heatmap=False, heatmap_sigma=2.0, denoising=None)


@pytest.fixture(scope="module")
def labelspace():
    return LabelSpace.from_dict({"name": "two", "p_max": 4, "classes": [
        {"id": 1, "name": "road", "n_points": 4, "color": [255, 0, 0]},
        {"id": 2, "name": "rail", "n_points": 2, "color": [0, 0, 255]}]})


def config(**changes):
    cfg = copy.deepcopy(BASE_CFG)
    cfg.update(changes)
    return cfg


def build(labelspace, seed=0, **changes):
    torch.manual_seed(seed)
    return TrazelDETR(labelspace, config(**changes))


def targets_for(labelspace, counts=(2, 1), gmax=3):
    B, P = len(counts), labelspace.p_max
    mask = torch.zeros(B, gmax, dtype=torch.bool)
    for b, n in enumerate(counts):
        mask[b, :n] = True
    labels = torch.where(mask, torch.tensor([1, 2, 1])[:gmax].expand(B, gmax), torch.zeros(B, gmax, dtype=torch.long))
    return {"labels": labels, "points": torch.rand(B, gmax, P, 2), "valid": mask[:, :, None].expand(B, gmax, P).clone(),
            "inst_mask": mask}


IMAGES = torch.rand(2, 3, 64, 64, generator=torch.Generator().manual_seed(1))


def test_module_constants():
    assert MODEL_KEYS == (
        "name", "backbone", "pretrained", "out_indices", "grad_checkpointing", "freeze_bn", "frozen_stages",
        "d_model", "nhead", "dim_feedforward", "dropout", "num_levels", "coarse_self_attn_layers",
        "decoder_layers", "cross_attn", "deformable_points", "num_instances", "p_max", "iterative_refine",
        "aux_heatmap", "heatmap_sigma", "denoising")
    assert DN_KEYS == ("enabled", "label_noise", "point_noise", "neg_scale", "max_instances", "max_groups")
    assert issubclass(TrazelDETR, nn.Module) and TrazelDETR.__module__ == "ostrel_trazel.models.trazel_detr"


# ------------------------------------------------------------------ configuration checks

@pytest.mark.parametrize("changes, drop, message", [
    ({"zeta": 1, "alpha": 2}, ["d_model"], r"^unknown model config keys: \['alpha', 'zeta'\]$"),
    ({"\udcff": 1}, [], r"^unknown model config keys: \['\\udcff'\]$"),
    ({}, ["nhead", "backbone", "name", "heatmap_sigma"], r"^model config is missing keys: \['backbone', 'nhead'\]$"),
    ({"denoising": {"enabled": False, "max_grups": 1, "colour": 2}}, [],
     r"^unknown model.denoising keys: \['colour', 'max_grups'\]$"),
    ({"denoising": {"max_grups": 1}}, ["nhead"], r"^model config is missing keys: \['nhead'\]$"),
])
def test_key_checks_report_the_first_failing_check(labelspace, changes, drop, message):
    cfg = config(**changes)
    for key in drop:
        del cfg[key]
    before = copy.deepcopy(cfg)
    with pytest.raises(ValueError, match=message):
        TrazelDETR(labelspace, cfg)
    assert cfg == before


class Reads:
    """A label space that records which members are read."""

    def __init__(self, labelspace):
        self.inner, self.log = labelspace, []

    def __getattr__(self, name):
        self.log.append(name)
        return getattr(self.inner, name)


def test_key_checks_run_before_the_label_space_is_read(labelspace):
    spy = Reads(labelspace)
    with pytest.raises(ValueError, match="unknown model.denoising keys"):
        TrazelDETR(spy, config(denoising=[("bogus", 1)]))
    assert spy.log == []
    TrazelDETR(spy, config(p_max=None))
    assert spy.log == ["num_classes", "p_max", "p_max", "n_points_table", "valid_slot_mask"]


@pytest.mark.parametrize("cfg_model", [None, type("Sub", (dict,), {})(BASE_CFG), list(BASE_CFG.items())])
def test_cfg_model_must_be_exactly_a_dict(labelspace, cfg_model):
    with pytest.raises(TypeError):
        TrazelDETR(labelspace, cfg_model)


def test_constructor_signature(labelspace):
    model = TrazelDETR(cfg_model=config(), labelspace=labelspace)
    assert model.labelspace is labelspace
    with pytest.raises(TypeError):
        TrazelDETR(labelspace)
    with pytest.raises(TypeError):
        TrazelDETR(labelspace, config(), None)


def test_attributes_and_registration_order(labelspace):
    cfg = config(name=object(), coarse_self_attn_layers=1, aux_heatmap="yes", denoising={"enabled": 1},
                 d_model=32.9, num_instances="3", heatmap_sigma="1.5", cross_attn="dense")
    model = TrazelDETR(labelspace, cfg)
    assert [n for n, _ in model.named_children()] == [
        "normalizer", "backbone", "neck", "pos2d", "coarse_encoder", "query_embed", "decoder", "class_heads",
        "heatmap_head", "dn"]
    assert (model.num_classes, model.d_model, model.p_max, model.num_instances) == (2, 32, 4, 3)
    assert (model.num_levels, model.cross_attn, model.decoder_layers) == (2, "dense", 2)
    assert model.heatmap_sigma == 1.5 and model.export_mode is False and model._level_cache is None
    plain = [k for k in vars(model) if not k.startswith("_") and k != "training"]
    assert plain[:10] == ["labelspace", "num_classes", "d_model", "p_max", "num_instances", "num_levels",
                          "cross_attn", "decoder_layers", "heatmap_sigma", "export_mode"]
    assert [n for n, _ in model.named_parameters()][0] == "level_embed"
    assert list(model.state_dict())[:3] == ["level_embed", "n_points_table", "valid_slot_mask"]
    assert isinstance(model.heatmap_head, LineHeatmapHead) and model.heatmap_head.out.out_channels == 2
    assert [type(h) for h in model.class_heads] == [ClassHead, ClassHead]
    assert model.class_heads[0].p_max == 4 and model.class_heads[0].num_classes == 2
    assert torch.all(model.class_heads[1].proj.bias == torch.tensor(PRIOR_BIAS, dtype=torch.float32))


def test_optional_blocks_absent(labelspace, calls):
    with pytest.raises(ValueError, match="cross_attn"):
        build(labelspace, cross_attn="Dense")
    assert calls["TrazelDecoder"][-1][1]["cross_attn"] == "Dense"
    with pytest.raises(ValueError, match="cross_attn"):
        build(labelspace, cross_attn="\udcff")
    model = build(labelspace, name=None, aux_heatmap="", decoder_layers=0)
    del_cfg = config()
    del del_cfg["name"], del_cfg["heatmap_sigma"]
    assert TrazelDETR(labelspace, del_cfg).heatmap_sigma == 2.0
    for attr in ("coarse_encoder", "level_embed", "heatmap_head", "dn"):
        assert getattr(model, attr) is None
        assert attr not in dict(model.named_children()) and attr not in dict(model.named_parameters())
    assert len(model.class_heads) == 0 and len(model.decoder.layers) == 0


def test_level_embed_shape_and_fill(labelspace):
    model = build(labelspace, cross_attn="dense", num_levels=2)
    assert model.level_embed.shape == (2, 32) and model.level_embed.requires_grad
    assert 0.5 < model.level_embed.std().item() < 1.5
    assert build(labelspace, cross_attn="dense", num_levels=0).level_embed.shape == (0, 32)


def test_num_queries_is_a_read_only_integer(labelspace):
    model = build(labelspace, num_instances=30.5, p_max=8)
    assert model.num_queries == 240 and type(model.num_queries) is int
    with pytest.raises(AttributeError):
        model.num_queries = 3


# ------------------------------------------------------------------ p_max and buffers

def test_p_max_none_takes_the_label_space_value(labelspace):
    model = build(labelspace, p_max=None)
    assert model.p_max == labelspace.p_max
    assert model.n_points_table.dtype == torch.int64
    assert np.array_equal(model.n_points_table.numpy(), labelspace.n_points_table)
    assert model.valid_slot_mask.dtype == torch.bool
    assert np.array_equal(model.valid_slot_mask.numpy(), labelspace.valid_slot_mask)


def test_larger_p_max_widens_the_slot_mask(labelspace):
    model = build(labelspace, p_max=6, denoising={"enabled": True})
    mask = model.valid_slot_mask
    assert mask.shape == (3, 6)
    assert np.array_equal(mask[:, :4].numpy(), labelspace.valid_slot_mask) and not mask[:, 4:].any()
    assert model.class_heads[0].p_max == 6 and model.query_embed.p_max == 6 and model.dn.p_max == 6
    assert model.num_queries == 18


@pytest.mark.parametrize("p_max, expected", [(4.9, 4), ("5", 5)])
def test_p_max_is_converted(labelspace, p_max, expected):
    assert build(labelspace, p_max=p_max).p_max == expected


def test_smaller_p_max_is_refused(labelspace):
    with pytest.raises(ValueError, match=r"^model.p_max=3 is smaller than the labelspace p_max=4$"):
        build(labelspace, p_max=3)


def test_buffers_are_persistent_own_copies(labelspace):
    model = build(labelspace)
    state = model.state_dict()
    assert "n_points_table" in state and "valid_slot_mask" in state
    table = labelspace.n_points_table.copy()
    with torch.no_grad():
        model.n_points_table.fill_(0)
    assert np.array_equal(labelspace.n_points_table, table)


def test_slot_mask_must_have_two_dimensions(labelspace):
    class Flat:
        num_classes, p_max = 2, 4
        n_points_table = np.array([0, 4, 2])
        valid_slot_mask = np.ones(4, dtype=bool)
    with pytest.raises(IndexError):
        TrazelDETR(Flat(), config())


# ------------------------------------------------------------------ block calls

@pytest.fixture
def calls(monkeypatch):
    """Records every block call the constructor makes (module-level names)."""
    log = {}
    names = ["ImageNormalizer", "TimmBackbone", "LightFPN", "SinePositionEmbedding2D", "CoarseContextEncoder",
             "HierarchicalQueryEmbed", "TrazelDecoder", "ClassHead", "LineHeatmapHead", "DNQueryGenerator"]
    for name in names:
        real = getattr(trazel_detr, name)

        def spy(*args, _real=real, _name=name, **kwargs):
            log.setdefault(_name, []).append((args, kwargs))
            log.setdefault("_order", []).append(_name)
            if _name == "TimmBackbone":  # never fetch weights in tests
                kwargs = dict(kwargs, pretrained=False)
            return _real(*args, **kwargs)
        monkeypatch.setattr(trazel_detr, name, spy)
    return log


def test_block_call_forms(labelspace, calls):
    cfg = config(pretrained="false", out_indices=(1, 2, 3), frozen_stages=1.7, coarse_self_attn_layers=2,
                 dim_feedforward="64", dropout="0.0", deformable_points=2.2, iterative_refine=[1], d_model=32,
                 aux_heatmap=1, denoising={"enabled": True, "max_groups": 2.5, "label_noise": "0.5"})
    model = TrazelDETR(labelspace, cfg)
    assert calls["ImageNormalizer"] == [((), {})]
    (bb_args, bb_kwargs), = calls["TimmBackbone"]
    assert bb_args == ("resnet18",)
    assert bb_kwargs == {"pretrained": True, "out_indices": [1, 2, 3], "grad_checkpointing": False,
                         "freeze_bn": False, "frozen_stages": 1}
    assert list(bb_kwargs) == ["pretrained", "out_indices", "grad_checkpointing", "freeze_bn", "frozen_stages"]
    (neck_args, neck_kwargs), = calls["LightFPN"]
    assert neck_args[0] is model.backbone.channels and neck_args[1:] == (32,) and neck_kwargs == {"num_outs": 3}
    assert calls["SinePositionEmbedding2D"] == [((), {"num_pos_feats": 16, "normalize": True})]
    assert calls["CoarseContextEncoder"] == [((2, 32, 4, 64, 0.0), {})]
    assert calls["HierarchicalQueryEmbed"] == [((3, 4, 32), {})]
    (dec_args, dec_kwargs), = calls["TrazelDecoder"]
    assert dec_args == ()
    assert dec_kwargs == {"num_layers": 2, "d_model": 32, "n_heads": 4, "d_ffn": 64, "dropout": 0.0, "n_levels": 2,
                          "n_points": 2, "cross_attn": "deformable", "iterative_refine": True}
    assert list(dec_kwargs) == ["num_layers", "d_model", "n_heads", "d_ffn", "dropout", "n_levels", "n_points",
                                "cross_attn", "iterative_refine"]
    assert calls["ClassHead"] == [((32, 2, 4), {})] * 2
    assert calls["LineHeatmapHead"] == [((32, 128, 2), {})]
    assert calls["DNQueryGenerator"] == [((2, 4, 32), {"label_noise": 0.5, "point_noise": 0.03, "neg_scale": 2.0,
                                                       "max_instances": 40, "max_groups": 2})]


def test_level_embedding_draws_between_the_coarse_encoder_and_the_queries(labelspace, calls, monkeypatch):
    real = nn.init.normal_

    def normal_(tensor, *args, **kwargs):
        calls["_order"].append(("normal_", tuple(tensor.shape)))
        return real(tensor, *args, **kwargs)
    monkeypatch.setattr(nn.init, "normal_", normal_)
    build(labelspace, cross_attn="dense", coarse_self_attn_layers=1)
    order = calls["_order"]
    fill = order.index(("normal_", (2, 32)))
    assert order.index("CoarseContextEncoder") < fill < order.index("HierarchicalQueryEmbed")


def test_odd_width_halves_for_the_position_embedding(labelspace, calls):
    build(labelspace, d_model=36, nhead=4)
    assert calls["SinePositionEmbedding2D"][0][1]["num_pos_feats"] == 18
    build(labelspace, d_model=255, nhead=5)
    assert calls["SinePositionEmbedding2D"][-1][1]["num_pos_feats"] == 127


def test_disabled_denoising_values_are_never_read(labelspace, calls):
    model = build(labelspace, denoising={"enabled": False, "label_noise": "not a number"})
    assert model.dn is None and "DNQueryGenerator" not in calls
    assert build(labelspace, denoising={}).dn is None and build(labelspace, denoising=False).dn is None


def test_values_are_read_at_the_step_that_uses_them(labelspace, calls):
    with pytest.raises(ValueError):
        build(labelspace, deformable_points="two")
    assert "TimmBackbone" in calls and "HierarchicalQueryEmbed" in calls and "TrazelDecoder" not in calls
    with pytest.raises(ValueError):
        build(labelspace, d_model="wide")
    assert len(calls["TimmBackbone"]) == 1


def test_num_levels_above_the_backbone_levels(labelspace, calls):
    with pytest.raises(ValueError, match=r"^num_levels=4 exceeds the 3 backbone levels$"):
        build(labelspace, num_levels=4)
    assert "LightFPN" not in calls
    build(labelspace, num_levels=1)
    assert calls["LightFPN"][-1][1] == {"num_outs": 3}


# ------------------------------------------------------------------ forward

def assert_layer(layer, B, N, K, P):
    assert list(layer) == ["pred_logits", "pred_points"]
    assert layer["pred_logits"].shape == (B, N, K) and layer["pred_logits"].dtype == torch.float32
    assert layer["pred_points"].shape == (B, N, P, 2) and layer["pred_points"].dtype == torch.float32


@pytest.mark.parametrize("cross_attn", ["dense", "deformable"])
def test_training_forward_with_denoising_trains_every_parameter(labelspace, cross_attn):
    model = build(labelspace, cross_attn=cross_attn, coarse_self_attn_layers=1, aux_heatmap=True,
                  decoder_layers=3, denoising={"enabled": True})
    model.train()
    out = model(IMAGES, targets_for(labelspace))
    assert list(out) == ["pred_logits", "pred_points", "aux_outputs", "heatmap_logits", "dn_outputs"]
    assert_layer({k: out[k] for k in ("pred_logits", "pred_points")}, 2, 3, 2, 4)
    assert len(out["aux_outputs"]) == 2
    for layer in out["aux_outputs"]:
        assert_layer(layer, 2, 3, 2, 4)
    assert out["heatmap_logits"].shape == (2, 2, 16, 16) and out["heatmap_logits"].dtype == torch.float32
    dn = out["dn_outputs"]
    assert list(dn) == ["pred_logits", "pred_points", "aux_outputs", "dn_meta"]
    n_dn = dn["dn_meta"]["num_groups"] * dn["dn_meta"]["dn_per_group"]
    assert_layer({k: dn[k] for k in ("pred_logits", "pred_points")}, 2, n_dn, 2, 4)
    assert len(dn["aux_outputs"]) == 2
    assert torch.all((out["pred_points"] >= 0) & (out["pred_points"] <= 1))

    total = sum(t.float().sum() for t in _all_tensors(out))
    total.backward()
    missing = [n for n, p in model.named_parameters() if p.requires_grad and p.grad is None]
    assert missing == []


def test_matching_only_model_trains_every_parameter(labelspace):
    model = build(labelspace, num_levels=1, out_indices=[1, 2, 3, 4]).train()
    out = model(IMAGES, targets_for(labelspace))
    sum(t.sum() for t in _all_tensors(out)).backward()
    assert [n for n, p in model.named_parameters() if p.grad is None] == []


def _all_tensors(out):
    for key in ("pred_logits", "pred_points", "heatmap_logits"):
        if key in out:
            yield out[key]
    for layer in out["aux_outputs"]:
        yield from layer.values()
    if out["dn_outputs"] is not None:
        yield from _all_tensors({**out["dn_outputs"], "dn_outputs": None})


def test_final_layer_tensors_are_shared_with_the_split(labelspace, monkeypatch):
    model = build(labelspace, decoder_layers=3)
    seen = []
    real = TrazelDETR._split_outputs

    def spy(self, *args):
        seen.append(real(self, *args))
        return seen[-1]
    monkeypatch.setattr(TrazelDETR, "_split_outputs", spy)
    out = model(IMAGES)
    main, = seen
    assert out["pred_logits"] is main[-1]["pred_logits"] and out["pred_points"] is main[-1]["pred_points"]
    assert all(a is b for a, b in zip(out["aux_outputs"], main[:-1]))


def test_evaluation_ignores_targets(labelspace):
    model = build(labelspace, aux_heatmap=True, denoising={"enabled": True}).eval()
    with torch.no_grad():
        plain = model(IMAGES)
        with_targets = model(IMAGES, targets_for(labelspace))
    assert plain["dn_outputs"] is None and with_targets["dn_outputs"] is None
    assert list(plain) == ["pred_logits", "pred_points", "aux_outputs", "heatmap_logits", "dn_outputs"]
    for key in ("pred_logits", "pred_points", "heatmap_logits"):
        assert torch.equal(plain[key], with_targets[key])


@pytest.mark.parametrize("training", [True, False])
def test_export_mode(labelspace, training, monkeypatch):
    model = build(labelspace, aux_heatmap=True, decoder_layers=3, denoising={"enabled": True}).train(training)
    model.export_mode = True
    monkeypatch.setattr(model.dn, "forward", lambda *a: pytest.fail("generator called in export mode"))
    out = model(IMAGES, targets_for(labelspace))
    assert list(out) == ["pred_logits", "pred_points", "aux_outputs", "dn_outputs"]
    assert out["aux_outputs"] == [] and out["dn_outputs"] is None
    assert out["pred_logits"].shape == (2, 3, 2)


def test_targets_must_be_a_dict_or_none(labelspace):
    model = build(labelspace).eval()
    for bad in (type("TB", (dict,), {})(), [], "targets"):
        with pytest.raises(TypeError):
            model(IMAGES, bad)
    assert model(images=IMAGES, targets=None)["dn_outputs"] is None


class DecoderSpy:
    def __init__(self, decoder):
        self.decoder, self.calls = decoder, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.decoder(*args, **kwargs)


def test_generator_returning_none_means_no_denoising(labelspace, monkeypatch):
    model = build(labelspace, denoising={"enabled": True}).train()
    spy = DecoderSpy(model.decoder)
    model.dn.forward = lambda *a: None
    monkeypatch.setitem(model._modules, "decoder", spy)
    out = model(IMAGES, targets_for(labelspace))
    assert out["dn_outputs"] is None
    (args, kwargs), = spy.calls
    assert kwargs["attn_mask"] is None and args[0].shape[1] == model.num_queries
    assert list(kwargs) == ["memory_pos", "attn_mask"] and len(args) == 6


def test_denoising_arguments_and_mask(labelspace, monkeypatch):
    model = build(labelspace, denoising={"enabled": True, "max_groups": 2}).train()
    gen_calls, mask_calls = [], []
    real_gen = model.dn.forward

    def gen(*args):
        gen_calls.append(args)
        content, pos, ref, meta = real_gen(*args)
        return content.double(), pos.double(), ref.half(), meta
    model.dn.forward = gen
    real_mask = trazel_detr.build_dn_attn_mask

    def mask(*args, **kwargs):
        mask_calls.append((args, kwargs))
        return real_mask(*args, **kwargs)
    monkeypatch.setattr(trazel_detr, "build_dn_attn_mask", mask)
    spy = DecoderSpy(model.decoder)
    monkeypatch.setitem(model._modules, "decoder", spy)
    targets = targets_for(labelspace)
    out = model(IMAGES, targets)
    (g_targets, g_batch, g_content, g_pos), = gen_calls
    assert g_targets is targets and g_batch == 2
    assert g_content is model.query_embed.pt_content.weight and g_pos is model.query_embed.pt_pos.weight
    meta = out["dn_outputs"]["dn_meta"]
    n_dn = meta["num_groups"] * meta["dn_per_group"] * 4
    (args, kwargs), = mask_calls
    assert args == (12, n_dn, meta["num_groups"], meta["dn_per_group"] * 4) and kwargs == {"device": torch.device("cpu")}
    (dargs, dkwargs), = spy.calls
    content, pos, ref = dargs[:3]
    assert content.dtype == pos.dtype == torch.float32 and ref.dtype == torch.float32
    assert content.shape[1] == 12 + n_dn and dkwargs["attn_mask"].shape == (12 + n_dn, 12 + n_dn)


def test_matching_outputs_do_not_see_denoising_queries(labelspace):
    model = build(labelspace, denoising={"enabled": True}).train()
    torch.manual_seed(5)
    with_dn = model(IMAGES, targets_for(labelspace))
    without = model(IMAGES)
    assert with_dn["dn_outputs"] is not None and without["dn_outputs"] is None
    assert torch.allclose(with_dn["pred_logits"], without["pred_logits"], atol=1e-5)
    assert torch.allclose(with_dn["pred_points"], without["pred_points"], atol=1e-5)


def test_memory_and_level_embedding(labelspace, monkeypatch):
    model = build(labelspace, cross_attn="dense", num_levels=2)
    spy = DecoderSpy(model.decoder)
    monkeypatch.setitem(model._modules, "decoder", spy)
    model(IMAGES)
    (args, kwargs), = spy.calls
    memory, shapes, level_wh = args[3:6]
    assert shapes == [(8, 8), (4, 4)] and all(type(h) is int for hw in shapes for h in hw)
    assert memory.shape == (2, 64 + 16, 32)
    assert torch.equal(level_wh, torch.tensor([[8.0, 8.0], [4.0, 4.0]]))
    fpn = model.neck(model.backbone(model.normalizer(IMAGES)))
    assert torch.allclose(memory[:, :64], fpn[1].flatten(2).transpose(1, 2))
    pos = model.pos2d(fpn[2]).flatten(2).transpose(1, 2)
    assert torch.allclose(kwargs["memory_pos"][:, 64:], pos + model.level_embed[1])

    plain = build(labelspace, cross_attn="deformable")
    spy = DecoderSpy(plain.decoder)
    monkeypatch.setitem(plain._modules, "decoder", spy)
    plain(IMAGES)
    assert spy.calls[0][1]["memory_pos"] is None


def test_coarse_encoder_replaces_only_the_coarsest_memory_map(labelspace, monkeypatch):
    model = build(labelspace, coarse_self_attn_layers=1, aux_heatmap=True)
    seen = {}
    real = model.coarse_encoder.forward
    model.coarse_encoder.forward = lambda x, pos: seen.setdefault("out", real(x, pos) * 0 + 7.0)
    heat = model.heatmap_head.forward
    model.heatmap_head.forward = lambda p2: seen.setdefault("p2", p2) is p2 and heat(p2)
    spy = DecoderSpy(model.decoder)
    monkeypatch.setitem(model._modules, "decoder", spy)
    model(IMAGES)
    memory = spy.calls[0][0][3]
    assert torch.all(memory[:, 64:] == 7.0) and not torch.any(memory[:, :64] == 7.0)
    assert seen["p2"].shape == (2, 32, 16, 16)


@pytest.mark.parametrize("num_levels", [0, -1])
def test_num_levels_below_one_fails_before_the_pass(labelspace, num_levels, monkeypatch):
    model = build(labelspace, num_levels=1)
    model.num_levels = num_levels
    monkeypatch.setattr(model.normalizer, "forward", lambda x: pytest.fail("pass started"))
    with pytest.raises(ValueError, match=f"^num_levels must be at least 1, got {num_levels}$"):
        model(IMAGES)


def test_bad_block_results_unpack_like_python(labelspace, monkeypatch):
    model = build(labelspace)
    monkeypatch.setattr(model.query_embed, "forward", lambda B: (1, 2))
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        model(IMAGES)


# ------------------------------------------------------------------ _level_wh and _split_outputs

def test_level_wh_cache(labelspace):
    model = build(labelspace)
    ref = torch.zeros(1)
    table = model._level_wh([(64, 96), (32, 48)], ref)
    assert table.dtype == torch.float32 and torch.equal(table, torch.tensor([[96.0, 64.0], [48.0, 32.0]]))
    assert model._level_wh([(64, 96), (32, 48)], ref) is table
    assert model._level_cache[1] is table and model._level_cache[0] == ((64, 96), (32, 48))
    for other in ([(64, 96)], [(64, 96), (32, 47)], [(64, 96), (32, 48), (16, 24)]):
        assert model._level_wh(other, ref) is not table
    assert torch.equal(model._level_wh([(2.7, 3)], ref), torch.tensor([[3.0, 2.0]]))
    assert model._level_wh([], ref).shape == (0, 2)


@pytest.mark.parametrize("shapes, error", [
    (((4, 4),), TypeError), ([[4, 4]], TypeError), ([(4, 4, 1)], ValueError), ([(4,)], ValueError),
    ([(None, 4)], TypeError), ([("4", 4)], TypeError),
])
def test_level_wh_errors_keep_the_cache(labelspace, shapes, error):
    model = build(labelspace)
    table = model._level_wh([(8, 8)], torch.zeros(1))
    with pytest.raises(error):
        model._level_wh(shapes, torch.zeros(1))
    assert model._level_cache[1] is table


@pytest.mark.parametrize("cache, error", [(5, TypeError), ((), IndexError), ([(), None], None)])
def test_level_wh_reads_a_replaced_cache_as_a_pair(labelspace, cache, error):
    model = build(labelspace)
    model._level_cache = cache
    if error is not None:
        with pytest.raises(error):
            model._level_wh([(8, 8)], torch.zeros(1))
    else:  # a list pair whose key differs is stale
        assert torch.equal(model._level_wh([(8, 8)], torch.zeros(1)), torch.tensor([[8.0, 8.0]]))


LEVEL_WH_CLEARS_ITS_LIST = """
import faulthandler, types, torch
faulthandler.enable()
from ostrel_trazel.models.trazel_detr import TrazelDETR

class Clearing:
    def __index__(self):
        shapes.clear()
        [bytearray(64) for _ in range(1000)]
        return 4

shapes = [(Clearing(), 4)] + [(i, i) for i in range(1, 201)]
owner = types.SimpleNamespace(_level_cache=None)
table = TrazelDETR._level_wh(owner, shapes, torch.zeros(1))
print(tuple(table.shape), len(owner._level_cache[0]))
"""


def test_level_wh_reads_entries_the_caller_list_loses_meanwhile():
    # __index__ of an entry empties the caller's list while it is walked.
    r = run_python(LEVEL_WH_CLEARS_ITS_LIST)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["(201,", "2)", "201"]


def test_split_outputs(labelspace):
    model = build(labelspace, p_max=8, decoder_layers=2)
    hs = [torch.randn(2, 40, 32) for _ in range(2)]
    pts = [torch.rand(2, 40, 2) for _ in range(2)]
    out = model._split_outputs(hs, pts, 8, 24.9)
    assert len(out) == 2
    for i, layer in enumerate(out):
        assert_layer(layer, 2, 2, 2, 8)
        assert torch.equal(layer["pred_points"], pts[i][:, 8:24].view(2, 2, 8, 2))
        assert torch.allclose(layer["pred_logits"], model.class_heads[i](hs[i][:, 8:24]))
    assert out[0]["pred_points"].data_ptr() == pts[0][:, 8:].data_ptr()
    with pytest.raises(TypeError, match="hs_list"):
        model._split_outputs(tuple(hs), tuple(pts), 0, 8)
    with pytest.raises(TypeError, match="pts_list"):
        model._split_outputs(hs, None, 0, 8)
    with pytest.raises(ValueError):
        model._split_outputs(hs, pts[:1], 0, 8)
    with pytest.raises(IndexError):
        model._split_outputs(hs * 2, pts * 2, 0, 8)
    with pytest.raises(ValueError, match="^12 point queries is not a multiple of p_max=8$"):
        model._split_outputs(hs, pts, 0, 12)
    with pytest.raises(TypeError):
        model._split_outputs(hs, pts, "0", 8)


# ------------------------------------------------------------------ parameters

def test_num_params(labelspace):
    model = build(labelspace)
    total = sum(p.numel() for p in model.parameters())
    assert model.num_params() == total == model.num_params(trainable_only=False)
    model.class_heads[1].proj.weight = model.class_heads[0].proj.weight
    assert model.num_params() == total - 32 * 2
    for p in model.parameters():
        p.requires_grad_(False)
    assert model.num_params("") == model.num_params() and model.num_params("no") == 0
    assert model.param_groups(1e-3) == []
    with pytest.raises(TypeError):
        model.num_params(True, True)


def test_param_groups_cover_every_trainable_parameter_once(labelspace):
    model = build(labelspace, cross_attn="dense", frozen_stages=1, denoising={"enabled": True}, aux_heatmap=True)
    groups = model.param_groups(3e-4)
    assert [g["name"] for g in groups][0] == "main_no_decay"
    assert groups[0]["params"][0] is model.level_embed
    for g in groups:
        assert list(g) == ["name", "params", "lr", "lr_mult", "weight_decay"] and g["params"]
    seen = [id(p) for g in groups for p in g["params"]]
    trainable = [p for p in model.parameters() if p.requires_grad]
    assert sorted(seen) == sorted(id(p) for p in trainable) and len(seen) == len(set(seen))
    assert not model.backbone.conv1.weight.requires_grad
    names = {id(p): n for n, p in model.named_parameters()}
    by_name = {g["name"]: [names[id(p)] for p in g["params"]] for g in groups}
    assert all(n.startswith("backbone.") for k, v in by_name.items() if k.startswith("backbone") for n in v)
    assert "query_embed.ref_init.weight" in by_name["offsets_decay"]
    assert "query_embed.ref_init.bias" in by_name["offsets_no_decay"]
    for emb in ("query_embed.pt_content.weight", "query_embed.inst_pos.weight", "dn.label_embed.weight"):
        assert emb in by_name["main_no_decay"]
    assert "class_heads.0.proj.weight" in by_name["main_decay"]
    lrs = {g["name"]: (g["lr"], g["lr_mult"], g["weight_decay"]) for g in groups}
    assert lrs["backbone_decay"] == (3e-4 * 0.1, 0.1, 1e-4) and lrs["backbone_decay"][0] == 2.9999999999999997e-05
    assert lrs["main_decay"] == (3e-4, 1.0, 1e-4) and lrs["main_no_decay"][2] == 0.0


def test_param_groups_offsets_and_arguments(labelspace):
    model = build(labelspace, cross_attn="deformable")
    groups = model.param_groups(1, lr_backbone_mult=1, lr_offsets_mult=0.5, weight_decay=0)
    names = {id(p): n for n, p in model.named_parameters()}
    by_name = {g["name"]: g for g in groups}
    offsets = [names[id(p)] for p in by_name["offsets_decay"]["params"]]
    assert "decoder.layers.0.cross_attn.sampling_offsets.weight" in offsets
    assert by_name["offsets_decay"]["lr"] == 0.5 and type(by_name["main_decay"]["lr"]) is float
    assert by_name["backbone_decay"]["lr_mult"] == 1.0 and by_name["main_decay"]["weight_decay"] == 0.0
    assert [g["name"] for g in groups] == ["backbone_decay", "backbone_no_decay", "main_decay", "main_no_decay",
                                           "offsets_decay", "offsets_no_decay"]
    with pytest.raises(TypeError):
        model.param_groups()
    with pytest.raises(TypeError):
        model.param_groups("1e-3")
    with pytest.raises(TypeError):
        model.param_groups(1e-3, lr=1e-3)


def test_param_group_naming_rules(labelspace):
    model = build(labelspace)
    model.neck.register_parameter("scale_bias", nn.Parameter(torch.zeros(2, 2)))
    model.neck.register_parameter("level_embed", nn.Parameter(torch.zeros(2, 2)))
    model.backbone.register_parameter("sampling_offsets_w", nn.Parameter(torch.zeros(2, 2)))
    model.backbone.add_module("table", nn.Embedding(3, 2))
    groups = model.param_groups(1.0)
    group_of = {id(p): g["name"] for g in groups for p in g["params"]}
    assert group_of[id(model.neck.scale_bias)] == "main_decay"
    assert group_of[id(model.neck.level_embed)] == "main_decay"
    assert group_of[id(model.backbone.sampling_offsets_w)] == "backbone_decay"
    assert group_of[id(model.backbone.table.weight)] == "backbone_no_decay"
    del model._modules["backbone"]
    model.register_parameter("backbone", nn.Parameter(torch.zeros(2, 2)))
    group_of = {id(p): g["name"] for g in model.param_groups(1.0) for p in g["params"]}
    assert group_of[id(model.backbone)] == "main_decay"  # the prefix includes its dot


def test_a_few_optimizer_steps_reduce_a_loss(labelspace):
    model = build(labelspace, aux_heatmap=True, denoising={"enabled": True}).train()
    opt = torch.optim.AdamW(model.param_groups(1e-3, lr_backbone_mult=1.0, lr_offsets_mult=1.0))
    targets = targets_for(labelspace)
    goal = torch.full((2, 3, 4, 2), 0.25)

    def loss_of(out):
        return (out["pred_points"] - goal).abs().mean() + out["pred_logits"].sigmoid().mean()
    losses = []
    for _ in range(6):
        out = model(IMAGES, targets)
        loss = loss_of(out) + out["heatmap_logits"].sigmoid().mean() + out["dn_outputs"]["pred_points"].mean()
        opt.zero_grad()
        loss.backward()
        opt.step()
        losses.append(loss_of(out).item())
    assert losses[-1] < losses[0]
