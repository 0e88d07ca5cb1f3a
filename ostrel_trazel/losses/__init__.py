"""Training losses and the Hungarian matcher."""
