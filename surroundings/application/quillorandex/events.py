"""The engine's usage-event tracker (stand-in): events are kept in memory and
logged instead of being sent to the product-analytics service."""
import collections
import logging

logger = logging.getLogger(__name__)


class EventTracker:
    def __init__(self):
        self.events = collections.deque(maxlen=1000)

    def emit(self, event, reqscope, payload):
        user = reqscope.user_unique_id if hasattr(reqscope, "user_unique_id") else None
        self.events.append((event, user, payload))
        logger.info("Usage event %s for %s: %r", event, user, payload)
