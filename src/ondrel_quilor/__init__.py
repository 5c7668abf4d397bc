"""Open-polyline detection in images and large georeferenced rasters."""

__version__ = "0.1.0"
