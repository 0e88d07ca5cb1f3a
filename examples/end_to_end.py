"""An end-to-end run on a small synthetic scene.

Trains a tiny detector for a few steps, decodes its outputs, scores them with
both evaluators, stitches a line cut by a chip border and draws ground truth
beside predictions.

    PYTHONPATH=. /usr/bin/python3 examples/end_to_end.py [out_dir]
"""
import pathlib
import sys
import tempfile

import numpy as np
import torch

from ostrel_trazel.data import viz
from ostrel_trazel.evaluation.linescore import GTLine, LinescoreEvaluator, PredLine
from ostrel_trazel.evaluation.rastergrade import PixelPRF
from ostrel_trazel.infer.postprocess import postprocess_batch
from ostrel_trazel.infer.stitch import Fragment, stitch
from ostrel_trazel.labelspace import LabelSpace
from ostrel_trazel.losses.criterion import TrazelCriterion
from ostrel_trazel.models.trazel_detr import TrazelDETR

SIZE = 64
LABELSPACE = LabelSpace.from_dict({"name": "demo", "p_max": 4, "classes": [
    {"id": 1, "name": "road", "n_points": 4, "color": [255, 96, 0]},
    {"id": 2, "name": "power_line", "n_points": 2, "color": [0, 160, 255]}]})
MODEL = dict(backbone="resnet18", pretrained=False, out_indices=[1, 2, 3], grad_checkpointing=False,
             freeze_bn=False, frozen_stages=-1, d_model=32, nhead=4, dim_feedforward=64, dropout=0.0,
             num_levels=2, coarse_self_attn_layers=0, decoder_layers=2, cross_attn="deformable",
             deformable_points=2, num_instances=8, p_max=None, iterative_refine=True, aux_heatmap=False,
             denoising=None)


def scene():
    """One image with a bright road and a power line, and its training targets."""
    road = torch.tensor([[0.1, 0.2], [0.4, 0.3], [0.6, 0.5], [0.9, 0.8]])
    wire = torch.tensor([[0.2, 0.9], [0.8, 0.9], [0.8, 0.9], [0.8, 0.9]])
    image = torch.full((1, 3, SIZE, SIZE), 0.1)
    for line in (road, wire[:2]):
        for t in torch.linspace(0, 1, 64):
            idx = min(int(t * (len(line) - 1)), len(line) - 2)
            frac = t * (len(line) - 1) - idx
            x, y = ((line[idx] * (1 - frac) + line[idx + 1] * frac) * SIZE).long().tolist()
            image[0, :, max(y - 1, 0):y + 1, max(x - 1, 0):x + 1] = 1.0
    valid = torch.tensor([[[True] * 4, [True, True, False, False]]])
    targets = {"labels": torch.tensor([[1, 2]]), "points": torch.stack([road, wire])[None], "valid": valid,
               "inst_mask": torch.tensor([[True, True]])}
    return image, targets


def train(image, targets, steps=30):
    torch.manual_seed(0)
    model = TrazelDETR(LABELSPACE, MODEL)
    criterion = TrazelCriterion(LABELSPACE, None, MODEL["decoder_layers"])
    opt = torch.optim.AdamW(model.param_groups(2e-3, 0.1, 1.0, 1e-4))
    model.train()
    for step in range(steps):
        loss = criterion(model(image, targets), targets)["loss_total"]
        opt.zero_grad()
        loss.backward()
        opt.step()
        if step % 10 == 0 or step == steps - 1:
            print(f"step {step:2d}  loss {loss.item():.3f}")
    return model.eval()


def evaluate(model, image, targets):
    gt = [{"category_id": int(c), "points": (p[v] * SIZE).numpy()}
          for c, p, v in zip(targets["labels"][0], targets["points"][0], targets["valid"][0])]
    with torch.no_grad():
        outputs = model(image)
    dets, gts = postprocess_batch(outputs, [{"frame_size": (SIZE, SIZE), "gt": gt}], LABELSPACE,
                                  {"score_thresh": 0.05})
    preds = [PredLine(d["points"], d["category_id"], d["score"]) for d in dets[0]]
    truth = [GTLine(g["points"], g["category_id"], g["iscrowd"]) for g in gts[0]]
    chamfer, pixels = LinescoreEvaluator(LABELSPACE), PixelPRF(tol_px=3.0)
    chamfer.add_image(0, preds, truth)
    pixels.add(preds, truth, (SIZE, SIZE))
    metrics = {**chamfer.summarize(), **pixels.summarize()}
    for key in ("mAP", "pixel/f1"):
        print(f"{key:10s} {metrics[key]:.3f}")
    return preds, truth


def stitch_across_chips():
    """One road cut by a chip border at x = 100, seen by both chips."""
    left = Fragment(np.array([[10.0, 50.0], [110.0, 52.0]]), 1, 0.9, 0, (False, True))
    right = Fragment(np.array([[90.0, 51.6], [200.0, 54.0]]), 1, 0.7, 1, (True, False))
    for line in stitch([left, right], labelspace=LABELSPACE):
        print(f"stitched: {len(line['points'])} vertices, score {line['score']:.3f}, cut ends {line['cut_ends']}")


def draw(image, preds, truth, out_dir, zoom=4):
    canvas = (image[0].permute(1, 2, 0).numpy() * 255).astype(np.uint8).repeat(zoom, 0).repeat(zoom, 1)
    preds = [PredLine(viz.scale_points(p.points, zoom), p.category_id, p.score) for p in preds]
    truth = [GTLine(viz.scale_points(g.points, zoom), g.category_id) for g in truth]
    panel = viz.side_by_side(viz.draw_polylines(canvas, truth, LABELSPACE),
                             viz.draw_polylines(canvas, preds, LABELSPACE, show_score=True))
    path = viz.save_rgb(pathlib.Path(out_dir) / "demo_panel.png", panel)
    print(f"panel written to {path}")


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="trazel_demo_")
    image, targets = scene()
    model = train(image, targets)
    preds, truth = evaluate(model, image, targets)
    stitch_across_chips()
    draw(image, preds, truth, out_dir)


if __name__ == "__main__":
    main()
