"""The model recommender (stand-in package file)."""
