"""Image normaliser and ResNet feature extractor (torchvision's ResNets)."""
import os
from urllib.parse import urlparse

import torch
import torch.utils.checkpoint
from torch import nn

IMAGENET_MEAN = (0.485, 0.456, 0.406)
IMAGENET_STD = (0.229, 0.224, 0.225)

# name -> (torchvision builder, weights enum name, channels of levels 0..4)
_RESNETS = {
    "resnet18": ("resnet18", "ResNet18_Weights", (64, 64, 128, 256, 512)),
    "resnet34": ("resnet34", "ResNet34_Weights", (64, 64, 128, 256, 512)),
    "resnet50": ("resnet50", "ResNet50_Weights", (64, 256, 512, 1024, 2048)),
}
_STAGES = ("layer1", "layer2", "layer3", "layer4")


class ImageNormalizer(nn.Module):
    """Maps float RGB in [0, 1] to ImageNet-normalised input."""

    def __init__(self, mean=IMAGENET_MEAN, std=IMAGENET_STD):
        super().__init__()
        self.register_buffer("mean", torch.tensor(mean, dtype=torch.float32).view(1, -1, 1, 1), persistent=False)
        self.register_buffer("std", torch.tensor(std, dtype=torch.float32).view(1, -1, 1, 1), persistent=False)

    def forward(self, images):
        if images.dim() != 4 or images.shape[1] != self.mean.shape[1]:
            raise ValueError(f"images must be (B, {self.mean.shape[1]}, H, W), got {tuple(images.shape)}")
        return (images - self.mean.to(images.dtype)) / self.std.to(images.dtype)


def _imagenet_state(weights):
    """torchvision's ImageNet weights, hash-checked on download and unpickled
    as plain tensors only (a cached file is re-read the same way)."""
    url = weights.url
    folder = os.path.join(torch.hub.get_dir(), "checkpoints")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, os.path.basename(urlparse(url).path))
    if not os.path.exists(path):
        match = torch.hub.HASH_REGEX.search(os.path.basename(path))
        torch.hub.download_url_to_file(url, path, hash_prefix=match.group(1) if match else None, progress=False)
    return torch.load(path, map_location="cpu", weights_only=True)


def _build_resnet(name, pretrained):
    import torchvision.models as tvm

    if name not in _RESNETS:
        raise ValueError(f"unknown backbone {name!r}; known: {', '.join(sorted(_RESNETS))}")
    builder, weights_name, _ = _RESNETS[name]
    net = getattr(tvm, builder)(weights=None)
    if pretrained:
        net.load_state_dict(_imagenet_state(getattr(tvm, weights_name).IMAGENET1K_V1))
    return net


class TimmBackbone(nn.Module):
    """A ResNet as a multi-level feature extractor.

    Level 0 is the stride-2 stem, levels 1 to 4 the four stages at strides 4 to
    32. `out_indices` picks the levels returned by forward, in that order;
    `channels` holds their channel counts. Stages after the deepest level used
    are not built, so every parameter takes part in the output.
    """

    def __init__(self, name, pretrained=False, out_indices=(1, 2, 3, 4), grad_checkpointing=False,
                 freeze_bn=False, frozen_stages=-1):
        super().__init__()
        out_indices = [int(i) for i in out_indices]
        if not out_indices or any(i < 0 or i > 4 for i in out_indices) or len(set(out_indices)) != len(out_indices):
            raise ValueError(f"out_indices must be distinct levels in 0..4, got {out_indices}")
        name = str(name)
        net = _build_resnet(name, bool(pretrained))
        self.out_indices = out_indices
        self.channels = [_RESNETS[name][2][i] for i in out_indices]
        self.grad_checkpointing = bool(grad_checkpointing)
        self.freeze_bn = bool(freeze_bn)
        self.frozen_stages = int(frozen_stages)

        self.conv1, self.bn1, self.relu, self.maxpool = net.conv1, net.bn1, net.relu, net.maxpool
        for stage in _STAGES[: max(out_indices)]:
            setattr(self, stage, getattr(net, stage))
        self._freeze()

    def _frozen_modules(self):
        if self.frozen_stages >= 0:
            yield self.conv1
            yield self.bn1
        for stage in _STAGES[: max(self.frozen_stages, 0)]:
            if hasattr(self, stage):
                yield getattr(self, stage)

    def _batch_norms(self):
        return [m for m in self.modules() if isinstance(m, nn.modules.batchnorm._BatchNorm)]

    def _freeze(self):
        for module in self._frozen_modules():
            for p in module.parameters():
                p.requires_grad_(False)
        if self.freeze_bn:
            for bn in self._batch_norms():
                for p in bn.parameters():
                    p.requires_grad_(False)

    def train(self, mode=True):
        super().train(mode)
        # Frozen stages and frozen norms keep their running statistics.
        for module in self._frozen_modules():
            module.eval()
        if self.freeze_bn:
            for bn in self._batch_norms():
                bn.eval()
        return self

    def _run(self, module, x):
        if self.grad_checkpointing and self.training and torch.is_grad_enabled():
            return torch.utils.checkpoint.checkpoint(module, x, use_reentrant=False)
        return module(x)

    def forward(self, x):
        levels = [self.relu(self.bn1(self.conv1(x)))]
        x = self.maxpool(levels[0])
        for stage in _STAGES[: max(self.out_indices)]:
            x = self._run(getattr(self, stage), x)
            levels.append(x)
        return [levels[i] for i in self.out_indices]
