"""GIS vector to annotation converters."""
