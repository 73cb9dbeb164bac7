"""The engine's message broker (stand-in): messages are delivered at once,
in the publishing thread, to the handlers subscribed to their event."""
import collections
import logging
import threading

logger = logging.getLogger(__name__)


class MessageBroker:
    def __init__(self):
        self._handlers = collections.defaultdict(list)
        self._lock = threading.Lock()
        self.published = collections.deque(maxlen=1000)

    def subscribe(self, event, handler):
        """handler(payload) is called for every message whose "event" is `event`."""
        with self._lock:
            self._handlers[event].append(handler)

    def publish(self, message):
        self.published.append(message)
        event = message["event"]
        with self._lock:
            handlers = list(self._handlers.get(event, ()))
        if not handlers:
            logger.warning("No subscriber for message %s", event)
        for handler in handlers:
            handler(message.get("payload"))
