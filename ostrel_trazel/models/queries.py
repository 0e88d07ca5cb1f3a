"""Hierarchical query embedding: instance embeddings plus shared point embeddings."""
import torch
from torch import nn


class HierarchicalQueryEmbed(nn.Module):
    """Point queries for `num_instances` instances of `p_max` points each.

    Point query j * p_max + k (instance j, vertex k) has content
    inst_content[j] + pt_content[k] and position inst_pos[j] + pt_pos[k]; its
    initial reference point is sigmoid(ref_init(position)), a canvas fraction.
    The embedding tables keep their unit-normal initialisation, which spreads
    the initial reference points over the canvas.
    """

    def __init__(self, num_instances, p_max, d_model):
        super().__init__()
        self.num_instances = int(num_instances)
        self.p_max = int(p_max)
        d_model = int(d_model)
        self.inst_content = nn.Embedding(self.num_instances, d_model)
        self.inst_pos = nn.Embedding(self.num_instances, d_model)
        self.pt_content = nn.Embedding(self.p_max, d_model)
        self.pt_pos = nn.Embedding(self.p_max, d_model)
        self.ref_init = nn.Linear(d_model, 2)

    def forward(self, batch_size):
        B = int(batch_size)
        d = self.pt_content.weight.shape[1]
        content = (self.inst_content.weight[:, None, :] + self.pt_content.weight[None, :, :]).reshape(-1, d)
        pos = (self.inst_pos.weight[:, None, :] + self.pt_pos.weight[None, :, :]).reshape(-1, d)
        ref = torch.sigmoid(self.ref_init(pos))
        return (content.unsqueeze(0).expand(B, -1, -1), pos.unsqueeze(0).expand(B, -1, -1),
                ref.unsqueeze(0).expand(B, -1, -1))
