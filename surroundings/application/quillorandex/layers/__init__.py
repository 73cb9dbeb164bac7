"""Engine layers (stand-in package file)."""
