"""URL router of the back end (stand-in)."""
urlpatterns = []
