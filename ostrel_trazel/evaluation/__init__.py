"""Chamfer AP and buffered pixel metrics."""
