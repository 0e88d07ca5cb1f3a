"""Annotation data, raster input and quality-assurance drawings."""
