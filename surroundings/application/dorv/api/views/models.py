"""Base view sets of the back end's model endpoints (stand-in)."""
from rest_framework.viewsets import ModelViewSet

__all__ = ["ModelViewSet"]
