"""ostrel_trazel: native core of a polyline detector for raster images."""
