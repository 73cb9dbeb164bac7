"""Image pipelines (stand-in package file)."""
