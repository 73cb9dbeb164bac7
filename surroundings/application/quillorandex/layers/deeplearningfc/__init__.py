"""Fully connected layers (stand-in package file)."""
