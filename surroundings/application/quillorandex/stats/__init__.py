"""Training statistics (stand-in package file)."""
