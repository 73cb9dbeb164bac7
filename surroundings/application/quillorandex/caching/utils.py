"""Caching helpers (stand-in)."""
from quillorandex.caching.base import DictCache


def get_preview_cache():
    return DictCache()
