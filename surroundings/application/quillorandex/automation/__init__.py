"""Model recommendation (stand-in package file)."""
