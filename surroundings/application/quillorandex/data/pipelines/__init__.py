"""Data pipelines (stand-in package file)."""
