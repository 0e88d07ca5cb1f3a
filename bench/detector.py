"""Detector forward + backward: the share of time spent in the detector's own code.

A small configuration (batch 2, 128x128 images, denoising and heatmap on) runs
forward and backward. Hooks time every building block and head; what remains
of the forward pass is the detector's own glue (memory flattening, query
joins, output splitting, level-size table). The share is reported against the
whole step, with a plain-Python version of the same glue as the baseline.
It also names the BLAS library that the process loaded: Debian's torch calls
whichever libblas.so.3 the alternatives system points to, and the reference
BLAS makes every step about ten times slower than OpenBLAS.
"""
import os
import statistics
import time

import torch

from ostrel_trazel.labelspace import LabelSpace
from ostrel_trazel.models import trazel_detr
from ostrel_trazel.models.trazel_detr import TrazelDETR

TARGET_SHARE = 0.05
STEPS, WARMUP = 10, 2

CFG = dict(
    name="bench", backbone="resnet18", pretrained=False, out_indices=[1, 2, 3, 4], grad_checkpointing=False,
    freeze_bn=False, frozen_stages=-1, d_model=64, nhead=4, dim_feedforward=128, dropout=0.0, num_levels=3,
    coarse_self_attn_layers=1, decoder_layers=3, cross_attn="deformable", deformable_points=4, num_instances=20,
    p_max=None, iterative_refine=True, aux_heatmap=True, denoising={"enabled": True, "max_instances": 20})


class BlockTimer:
    """Wall time spent inside the detector's blocks and heads."""

    def __init__(self, model):
        self.inside = 0.0
        self._depth = 0
        self._start = 0.0
        modules = [m for name, m in model.named_children() if name != "class_heads"] + list(model.class_heads)
        for m in modules:
            m.register_forward_pre_hook(self._enter)
            m.register_forward_hook(self._leave)
        real_mask = trazel_detr.build_dn_attn_mask

        def timed_mask(*args, **kwargs):
            self._enter()
            try:
                return real_mask(*args, **kwargs)
            finally:
                self._leave()
        trazel_detr.build_dn_attn_mask = timed_mask

    def _enter(self, *args):
        if self._depth == 0:
            self._start = time.perf_counter()
        self._depth += 1

    def _leave(self, *args):
        self._depth -= 1
        if self._depth == 0:
            self.inside += time.perf_counter() - self._start


def python_glue_forward(model, images, targets):
    """The same pass written in plain Python: the baseline for the glue."""
    B = images.shape[0]
    fpn = model.neck(model.backbone(model.normalizer(images)))
    mem = list(fpn[-model.num_levels:])
    if model.coarse_encoder is not None:
        mem[-1] = model.coarse_encoder(mem[-1], model.pos2d(mem[-1]))
    shapes = [(int(m.shape[-2]), int(m.shape[-1])) for m in mem]
    memory = torch.cat([m.flatten(2).transpose(1, 2) for m in mem], 1)
    content, pos, ref = model.query_embed(B)
    level_wh = torch.tensor([[float(w), float(h)] for h, w in shapes], dtype=torch.float32, device=ref.device)
    n_match, mask, pack = content.shape[1], None, None
    if model.training and targets is not None and model.dn is not None and not model.export_mode:
        pack = model.dn(targets, B, model.query_embed.pt_content.weight, model.query_embed.pt_pos.weight)
    if pack is not None:
        dc, dp, dr, meta = pack
        content = torch.cat([content, dc.to(content.dtype)], 1)
        pos = torch.cat([pos, dp.to(pos.dtype)], 1)
        ref = torch.cat([ref.float(), dr.float()], 1)
        n_dn = dc.shape[1]
        mask = trazel_detr.build_dn_attn_mask(n_match, n_dn, meta["num_groups"], meta["dn_per_group"] * model.p_max,
                                              device=content.device)
    hs_list, pts_list = model.decoder(content, pos, ref, memory, shapes, level_wh, memory_pos=None, attn_mask=mask)

    def split(a, b):
        return [{"pred_logits": model.class_heads[i](h[:, a:b]),
                 "pred_points": p[:, a:b].float().view(B, -1, model.p_max, 2)}
                for i, (h, p) in enumerate(zip(hs_list, pts_list))]
    main = split(0, n_match)
    out = {"pred_logits": main[-1]["pred_logits"], "pred_points": main[-1]["pred_points"], "aux_outputs": main[:-1]}
    out["heatmap_logits"] = model.heatmap_head(fpn[0])
    out["dn_outputs"] = None
    if pack is not None:
        d = split(n_match, n_match + n_dn)
        out["dn_outputs"] = {"pred_logits": d[-1]["pred_logits"], "pred_points": d[-1]["pred_points"],
                             "aux_outputs": d[:-1], "dn_meta": meta}
    return out


def loss_of(out):
    total = out["pred_logits"].sum() + out["pred_points"].sum() + out["heatmap_logits"].sum()
    for layer in out["aux_outputs"] + out["dn_outputs"]["aux_outputs"]:
        total = total + layer["pred_logits"].sum() + layer["pred_points"].sum()
    return total + out["dn_outputs"]["pred_logits"].sum() + out["dn_outputs"]["pred_points"].sum()


def measure(model, forward, images, targets, timer):
    steps, glue = [], []
    for i in range(WARMUP + STEPS):
        model.zero_grad(set_to_none=True)
        timer.inside = 0.0
        t0 = time.perf_counter()
        out = forward(images, targets)
        t1 = time.perf_counter()
        loss_of(out).backward()
        t2 = time.perf_counter()
        if i >= WARMUP:
            steps.append(t2 - t0)
            glue.append((t1 - t0) - timer.inside)
    return statistics.median(steps), statistics.median(glue)


def loaded_blas():
    """The BLAS and LAPACK shared libraries mapped into this process, from /proc/self/maps."""
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "/" in line}
    return sorted(p for p in paths if "blas" in os.path.basename(p).lower()) or ["none found"]


def main():
    torch.manual_seed(0)
    ls = LabelSpace.load("lines")
    model = TrazelDETR(ls, CFG).train()
    timer = BlockTimer(model)
    B, G, P = 2, 8, ls.p_max
    images = torch.rand(B, 3, 128, 128)
    targets = {"labels": torch.randint(1, ls.num_classes + 1, (B, G)), "points": torch.rand(B, G, P, 2),
               "valid": torch.ones(B, G, P, dtype=torch.bool), "inst_mask": torch.ones(B, G, dtype=torch.bool)}
    step, glue = measure(model, model, images, targets, timer)
    py_step, py_glue = measure(model, lambda x, t: python_glue_forward(model, x, t), images, targets, timer)
    share = glue / step
    print(f"BLAS loaded                 {', '.join(loaded_blas())}")
    print(f"forward+backward step      {step * 1e3:8.2f} ms  (batch {B}, 128x128, {torch.get_num_threads()} threads)")
    print(f"detector's own code         {glue * 1e3:8.3f} ms  share {share:.2%}  (target < {TARGET_SHARE:.0%})")
    print(f"plain-Python glue baseline  {py_glue * 1e3:8.3f} ms  share {py_glue / py_step:.2%}")
    print(f"ratio own code / baseline   {glue / py_glue:8.2f}")
    print(f"ratio share / target        {share / TARGET_SHARE:8.2f}")


if __name__ == "__main__":
    main()
