"""Graph construction (stand-in package file)."""
