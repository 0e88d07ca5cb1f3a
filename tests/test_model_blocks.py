"""The detector's building blocks: backbone, pyramid, position, queries, decoder, denoising."""
import pytest
import torch
from torch import nn

from ostrel_trazel.models.backbone import ImageNormalizer, TimmBackbone
from ostrel_trazel.models.decoder import CoarseContextEncoder, TrazelDecoder, inverse_sigmoid
from ostrel_trazel.models.denoising import DNQueryGenerator, build_dn_attn_mask
from ostrel_trazel.models.neck import LightFPN
from ostrel_trazel.models.position import SinePositionEmbedding2D
from ostrel_trazel.models.queries import HierarchicalQueryEmbed


def test_image_normalizer():
    x = torch.rand(2, 3, 4, 5)
    out = ImageNormalizer()(x)
    mean = torch.tensor([0.485, 0.456, 0.406]).view(1, 3, 1, 1)
    std = torch.tensor([0.229, 0.224, 0.225]).view(1, 3, 1, 1)
    assert torch.allclose(out, (x - mean) / std)
    assert ImageNormalizer().state_dict() == {}
    with pytest.raises(ValueError, match=r"images must be \(B, 3, H, W\), got \(2, 4, 4, 5\)"):
        ImageNormalizer()(torch.rand(2, 4, 4, 5))


@pytest.mark.parametrize("name, out_indices, channels", [
    ("resnet18", [1, 2, 3, 4], [64, 128, 256, 512]),
    ("resnet34", [0, 2], [64, 128]),
    ("resnet50", [1, 2, 3], [256, 512, 1024]),
])
def test_backbone_levels_and_strides(name, out_indices, channels):
    bb = TimmBackbone(name, out_indices=out_indices)
    assert bb.channels == channels
    feats = bb(torch.rand(1, 3, 64, 64))
    strides = [2, 4, 8, 16, 32]
    assert [tuple(f.shape[1:]) for f in feats] == [(c, 64 // strides[i], 64 // strides[i])
                                                   for c, i in zip(channels, out_indices)]
    built = [s for s in ("layer1", "layer2", "layer3", "layer4") if hasattr(bb, s)]
    assert len(built) == max(out_indices)
    assert not hasattr(bb, "fc") and all(n.split(".")[0] != "avgpool" for n, _ in bb.named_modules())


@pytest.mark.parametrize("kwargs, message", [
    ({"name": "vit_tiny"}, r"unknown backbone 'vit_tiny'; known: resnet18, resnet34, resnet50"),
    ({"name": "resnet18", "out_indices": [5]}, "out_indices"),
    ({"name": "resnet18", "out_indices": []}, "out_indices"),
    ({"name": "resnet18", "out_indices": [1, 1]}, "out_indices"),
])
def test_backbone_errors(kwargs, message):
    with pytest.raises(ValueError, match=message):
        TimmBackbone(**kwargs)


def test_backbone_every_parameter_gets_a_gradient():
    bb = TimmBackbone("resnet18", out_indices=[1, 3])
    sum(f.sum() for f in bb(torch.rand(2, 3, 32, 32))).backward()
    assert [n for n, p in bb.named_parameters() if p.grad is None] == []


def test_frozen_stages_and_frozen_norms():
    bb = TimmBackbone("resnet18", frozen_stages=1).train()
    frozen = {n for n, p in bb.named_parameters() if not p.requires_grad}
    assert frozen and all(n.startswith(("conv1.", "bn1.", "layer1.")) for n in frozen)
    assert all(p.requires_grad for n, p in bb.named_parameters() if n.startswith("layer2."))
    assert not bb.bn1.training and not bb.layer1.training and bb.layer2.training
    assert all(p.requires_grad for p in TimmBackbone("resnet18").parameters())

    stats = TimmBackbone("resnet18", freeze_bn=True).train()
    norms = [m for m in stats.modules() if isinstance(m, nn.BatchNorm2d)]
    assert norms and all(not m.training for m in norms)
    assert all(not p.requires_grad for m in norms for p in m.parameters())
    before = stats.layer2[0].bn1.running_mean.clone()
    stats(torch.rand(2, 3, 32, 32))
    assert torch.equal(stats.layer2[0].bn1.running_mean, before)
    assert stats.layer2[0].conv1.weight.requires_grad


def test_grad_checkpointing_matches_plain_gradients():
    torch.manual_seed(0)
    plain = TimmBackbone("resnet18", out_indices=[2, 4], freeze_bn=True)
    checked = TimmBackbone("resnet18", out_indices=[2, 4], freeze_bn=True, grad_checkpointing=True)
    checked.load_state_dict(plain.state_dict())
    x = torch.rand(1, 3, 64, 64)
    for bb in (plain, checked):
        bb.train()
        sum(f.square().sum() for f in bb(x)).backward()
    for (n, a), (_, b) in zip(plain.named_parameters(), checked.named_parameters()):
        if a.requires_grad:
            assert torch.allclose(a.grad, b.grad, rtol=1e-4, atol=1e-5), n


def test_light_fpn():
    torch.manual_seed(1)
    fpn = LightFPN([8, 16, 32], 12, num_outs=3)
    feats = [torch.rand(2, c, s, s) for c, s in ((8, 16), (16, 8), (32, 4))]
    outs = fpn(feats)
    assert [tuple(o.shape) for o in outs] == [(2, 12, 16, 16), (2, 12, 8, 8), (2, 12, 4, 4)]
    # The coarsest level reaches the finest output through the top-down path.
    changed = fpn([feats[0], feats[1], feats[2] + 1.0])
    assert not torch.allclose(changed[0], outs[0])
    # ... and the finest level reaches the coarsest output through the bottom-up path.
    outs[-1].sum().backward()
    assert [n for n, p in fpn.named_parameters() if p.grad is None] == []
    fewer = LightFPN([8, 16, 32], 12, num_outs=2)
    sum(o.sum() for o in fewer(feats)).backward()
    assert [n for n, p in fewer.named_parameters() if p.grad is None] == []
    more = LightFPN([8, 16], 12, num_outs=3)(feats[:2])
    assert [o.shape[-1] for o in more] == [16, 8, 4]
    with pytest.raises(ValueError, match="expects 3 levels, got 2"):
        fpn(feats[:2])


def test_sine_position_embedding():
    pos = SinePositionEmbedding2D(num_pos_feats=8, normalize=True)(torch.zeros(2, 5, 3, 4))
    assert pos.shape == (2, 16, 3, 4)
    assert pos.abs().max() <= 1.0
    # y features vary along rows only, x features along columns only.
    assert torch.allclose(pos[:, :8], pos[:, :8, :, :1].expand(-1, -1, -1, 4))
    assert torch.allclose(pos[:, 8:], pos[:, 8:, :1, :].expand(-1, -1, 3, -1))
    assert not torch.allclose(pos[0, 8:, 0, 0], pos[0, 8:, 0, 3])


def test_hierarchical_queries():
    torch.manual_seed(2)
    q = HierarchicalQueryEmbed(3, 4, 8)
    content, pos, ref = q(2)
    assert content.shape == pos.shape == (2, 12, 8) and ref.shape == (2, 12, 2)
    assert torch.allclose(content[1, 2 * 4 + 3], q.inst_content.weight[2] + q.pt_content.weight[3])
    assert torch.allclose(pos[0, 5], q.inst_pos.weight[1] + q.pt_pos.weight[1])
    assert torch.all((ref > 0) & (ref < 1)) and ref.std() > 0.05
    assert isinstance(q.pt_content, nn.Embedding) and isinstance(q.pt_pos, nn.Embedding)
    assert "ref_init.weight" in dict(q.named_parameters())
    (content.sum() + pos.sum() + ref.sum()).backward()
    assert all(p.grad is not None for p in q.parameters())


def decoder(kind, layers=2, refine=True, levels=2):
    torch.manual_seed(3)
    return TrazelDecoder(num_layers=layers, d_model=16, n_heads=4, d_ffn=32, dropout=0.0, n_levels=levels,
                         n_points=2, cross_attn=kind, iterative_refine=refine)


def memory_inputs(B=2, shapes=((8, 8), (4, 4))):
    memory = torch.randn(B, sum(h * w for h, w in shapes), 16)
    level_wh = torch.tensor([[w, h] for h, w in shapes], dtype=torch.float32)
    return memory, list(shapes), level_wh


@pytest.mark.parametrize("kind", ["dense", "deformable"])
def test_decoder_outputs_and_gradients(kind):
    dec = decoder(kind, layers=3)
    memory, shapes, level_wh = memory_inputs()
    memory.requires_grad_(True)
    content, pos, ref = torch.randn(2, 10, 16), torch.randn(2, 10, 16), torch.rand(2, 10, 2)
    hs, pts = dec(content, pos, ref, memory, shapes, level_wh, memory_pos=torch.randn_like(memory) if kind == "dense" else None)
    assert type(hs) is list and type(pts) is list and len(hs) == len(pts) == 3
    assert all(h.shape == (2, 10, 16) for h in hs) and all(p.shape == (2, 10, 2) for p in pts)
    # A fresh point head predicts no delta: every layer keeps the reference point.
    assert all(torch.allclose(p, ref, atol=1e-5) for p in pts)
    (sum(h.sum() for h in hs) + sum(p.sum() for p in pts)).backward()
    assert memory.grad is not None and memory.grad.abs().sum() > 0
    assert [n for n, p in dec.named_parameters() if p.grad is None] == []
    if kind == "deformable":
        assert any("sampling_offsets" in n for n, _ in dec.named_parameters())


def test_decoder_refinement_chains_layers():
    for refine in (True, False):
        dec = decoder("deformable", refine=refine)
        for head in dec.point_heads:
            nn.init.constant_(head.mlp.layers[-1].bias, 0.5)
        memory, shapes, level_wh = memory_inputs()
        ref = torch.full((1, 4, 2), 0.5)
        _, pts = dec(torch.randn(1, 4, 16), torch.randn(1, 4, 16), ref, memory[:1], shapes, level_wh)
        steps = 2 if refine else 1
        assert torch.allclose(pts[1], torch.sigmoid(torch.full_like(ref, 0.5 * steps)), atol=1e-6)


def test_decoder_refuses_unknown_cross_attention_and_level_counts():
    with pytest.raises(ValueError, match=r"cross_attn must be one of \['dense', 'deformable'\], got 'Dense'"):
        decoder("Dense")
    with pytest.raises(ValueError, match="at least one level and one point, got n_levels=0"):
        decoder("deformable", levels=0)
    dec = decoder("deformable", levels=3)
    memory, shapes, level_wh = memory_inputs()
    with pytest.raises(ValueError, match="over 3 levels got 2"):
        dec(torch.randn(2, 4, 16), torch.randn(2, 4, 16), torch.rand(2, 4, 2), memory, shapes, level_wh)


@pytest.mark.parametrize("kind", ["dense", "deformable"])
def test_masked_queries_leave_the_others_unchanged(kind):
    dec = decoder(kind)
    memory, shapes, level_wh = memory_inputs()
    content, pos, ref = torch.randn(2, 8, 16), torch.randn(2, 8, 16), torch.rand(2, 8, 2)
    extra = (torch.randn(2, 6, 16), torch.randn(2, 6, 16), torch.rand(2, 6, 2))
    alone, _ = dec(content, pos, ref, memory, shapes, level_wh)
    mask = build_dn_attn_mask(8, 6, 2, 3)
    joined, _ = dec(torch.cat([content, extra[0]], 1), torch.cat([pos, extra[1]], 1), torch.cat([ref, extra[2]], 1),
                    memory, shapes, level_wh, attn_mask=mask)
    assert torch.allclose(joined[-1][:, :8], alone[-1], atol=1e-5)


def test_coarse_encoder_keeps_the_map_shape():
    enc = CoarseContextEncoder(2, 16, 4, 32, 0.0)
    x = torch.randn(2, 16, 3, 5)
    out = enc(x, torch.randn_like(x))
    assert out.shape == x.shape and not torch.allclose(out, x)
    assert len(CoarseContextEncoder(0, 16, 4, 32, 0.0).layers) == 0


def test_inverse_sigmoid_round_trip():
    x = torch.tensor([0.1, 0.5, 0.9])
    assert torch.allclose(torch.sigmoid(inverse_sigmoid(x)), x)
    assert torch.isfinite(inverse_sigmoid(torch.tensor([0.0, 1.0]))).all()


def dn_targets():
    points = torch.full((2, 3, 3, 2), 0.5)
    points[0, 1] = 0.25
    return {"labels": torch.tensor([[1, 2, 0], [2, 0, 0]]), "points": points,
            "valid": torch.ones(2, 3, 3, dtype=torch.bool),
            "inst_mask": torch.tensor([[True, True, False], [True, False, False]])}


def test_denoising_queries_layout():
    torch.manual_seed(4)
    gen = DNQueryGenerator(2, 4, 8, label_noise=0.0, point_noise=0.05, neg_scale=3.0, max_instances=5, max_groups=3)
    pt_content, pt_pos = torch.randn(4, 8, requires_grad=True), torch.randn(4, 8, requires_grad=True)
    content, pos, ref, meta = gen(dn_targets(), 2, pt_content, pt_pos)
    groups, per = meta["num_groups"], meta["dn_per_group"]
    assert (groups, per) == (2, 4)  # 5 // 2 instances caps the groups below max_groups
    n_dn = groups * per
    assert content.shape == pos.shape == (2, n_dn * 4, 8) and ref.shape == (2, n_dn * 4, 2)
    assert meta["gt_index"].tolist() == [[0, 1, 0, 1] * 2, [0, -1, 0, -1] * 2]
    assert meta["is_negative"].tolist() == [[False, False, True, True] * 2, [False, False, True, False] * 2]
    # Point k of instance 1 of image 0 (label 2), in the first group.
    assert torch.allclose(content[0, 4 + 2], gen.label_embed.weight[1] + pt_content[2])
    assert torch.allclose(pos[1, 3], pt_pos[3])
    shift = (ref.view(2, groups, 2, 2, 4, 2) - 0.5)[1, :, :, 0]  # image 1, its real instance
    assert shift[:, 0].abs().max() <= 0.05 + 1e-6
    assert shift[:, 1].abs().min() >= 0.05 - 1e-6 and shift[:, 1].abs().max() <= 0.15 + 1e-6
    (content.sum() + pos.sum()).backward()
    assert pt_content.grad is not None and pt_pos.grad is not None


def test_denoising_pads_points_and_handles_empty_batches():
    gen = DNQueryGenerator(2, 5, 8)
    w = torch.randn(5, 8)
    content, _, ref, meta = gen(dn_targets(), 2, w, w)
    assert ref.shape[1] == meta["num_groups"] * meta["dn_per_group"] * 5
    empty = dict(dn_targets(), inst_mask=torch.zeros(2, 3, dtype=torch.bool))
    assert gen(empty, 2, w, w) is None
    with pytest.raises(ValueError, match="more than p_max=2"):
        DNQueryGenerator(2, 2, 8)(dn_targets(), 2, w[:2], w[:2])


def test_denoising_mask():
    mask = build_dn_attn_mask(2, 4, 2, 2)
    expected = torch.tensor([
        [0, 0, 1, 1, 1, 1],
        [0, 0, 1, 1, 1, 1],
        [0, 0, 0, 0, 1, 1],
        [0, 0, 0, 0, 1, 1],
        [0, 0, 1, 1, 0, 0],
        [0, 0, 1, 1, 0, 0]], dtype=torch.bool)
    assert torch.equal(mask, expected)
    with pytest.raises(ValueError):
        build_dn_attn_mask(2, 5, 2, 2)


def test_pretrained_weights_come_from_the_hub_cache(tmp_path, monkeypatch):
    import torchvision.models as tvm

    state = tvm.resnet18().state_dict()
    state["conv1.weight"].fill_(0.125)
    (tmp_path / "checkpoints").mkdir()
    torch.save(state, tmp_path / "checkpoints" / "resnet18-f37072fd.pth")
    monkeypatch.setattr(torch.hub, "get_dir", lambda: str(tmp_path))
    monkeypatch.setattr(torch.hub, "download_url_to_file", lambda *a, **k: pytest.fail("no download expected"))
    bb = TimmBackbone("resnet18", pretrained=True)
    assert torch.all(bb.conv1.weight == 0.125)
