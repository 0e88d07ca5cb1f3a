"""A small detector trains with the criterion on a synthetic batch."""
import pytest
import torch

from ostrel_trazel.labelspace import LabelSpace
from ostrel_trazel.losses.criterion import TrazelCriterion
from ostrel_trazel.models.trazel_detr import TrazelDETR

H = W = 64


@pytest.fixture
def labelspace():
    return LabelSpace.from_dict({"name": "tiny", "p_max": 4, "classes": [
        {"id": 1, "name": "road", "n_points": 4, "color": [255, 0, 0]},
        {"id": 2, "name": "wire", "n_points": 2, "color": [0, 0, 255]}]})


def small_model_cfg():
    return dict(backbone="resnet18", pretrained=False, out_indices=[1, 2, 3], grad_checkpointing=False,
                freeze_bn=False, frozen_stages=-1, d_model=32, nhead=4, dim_feedforward=64, dropout=0.0,
                num_levels=2, coarse_self_attn_layers=0, decoder_layers=2, cross_attn="deformable",
                deformable_points=2, num_instances=8, p_max=None, iterative_refine=True, aux_heatmap=True,
                denoising={"enabled": True, "max_instances": 4, "max_groups": 2})


def synthetic_batch():
    """Two images with bright dots on the vertices of their lines, and the matching targets."""
    images = torch.full((2, 3, H, W), 0.1)
    points = torch.zeros(2, 2, 4, 2)
    valid = torch.zeros(2, 2, 4, dtype=torch.bool)
    points[0, 0] = torch.tensor([[0.1, 0.2], [0.4, 0.3], [0.6, 0.5], [0.9, 0.8]])
    points[0, 1] = torch.tensor([[0.2, 0.9], [0.8, 0.9], [0.8, 0.9], [0.8, 0.9]])
    points[1, 0] = torch.tensor([[0.5, 0.1], [0.5, 0.4], [0.5, 0.6], [0.5, 0.9]])
    valid[0, 0] = valid[1, 0] = True
    valid[0, 1, :2] = True
    labels = torch.tensor([[1, 2], [1, 0]])
    inst = torch.tensor([[True, True], [True, False]])
    heatmap = torch.zeros(2, 2, H // 4, W // 4)
    for b, g in inst.nonzero().tolist():
        for x, y in (points[b, g][valid[b, g]] * torch.tensor([W, H])).long().tolist():
            images[b, :, max(y - 2, 0):y + 2, max(x - 2, 0):x + 2] = 1.0
            heatmap[b, labels[b, g] - 1, min(y // 4, H // 4 - 1), min(x // 4, W // 4 - 1)] = 1.0
    return images, {"labels": labels, "points": points, "valid": valid, "inst_mask": inst, "heatmap": heatmap}


def test_loss_decreases_over_a_few_steps(labelspace):
    torch.manual_seed(0)
    cfg = small_model_cfg()
    model = TrazelDETR(labelspace, cfg)
    criterion = TrazelCriterion(labelspace, {"one_to_many_k": 2}, cfg["decoder_layers"])
    images, targets = synthetic_batch()
    opt = torch.optim.AdamW(model.param_groups(1e-3, 0.1, 1.0, 1e-4))
    model.train()
    totals = []
    for _ in range(8):
        losses = criterion(model(images, targets), targets)
        opt.zero_grad()
        losses["loss_total"].backward()
        opt.step()
        totals.append(losses["loss_total"].item())
    # Every supervised branch ran: earlier layer, heatmap and denoising.
    assert {"loss_cls_l0", "loss_hm_dice", "loss_dn_points"} <= set(losses)
    assert totals[-1] < 0.8 * totals[0], totals
