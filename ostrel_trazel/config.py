"""Package defaults.

``DEFAULTS["loss"]`` is the loss section that the training criterion lays
the caller's overrides over (a deep copy is taken on every resolution, so
nothing here is ever modified by the criterion).
"""

DEFAULTS = {
    "loss": {
        # Per-layer weights of the matched and denoising terms.
        "cls": 2.0,
        "points": 5.0,
        "direction": 1.0,
        "pad": 0.5,
        # Auxiliary line-heatmap terms.
        "heatmap_bce": 1.0,
        "heatmap_dice": 1.0,
        # Sigmoid focal classification (also the matcher's class cost).
        "focal_alpha": 0.25,
        "focal_gamma": 2.0,
        # Factors on the four per-layer weights.
        "aux_weight": 1.0,
        "dn_weight": 1.0,
        # Repetitions of each instance when matching the earlier decoder
        # layers; 0 or 1 means one-to-one matching everywhere.
        "one_to_many_k": 0,
        # Hungarian matching costs.
        "matcher": {"cls": 2.0, "points": 5.0},
    },
}
