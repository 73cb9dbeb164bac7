"""Graph construction (stand-in): records layers and connections."""
import itertools


class GraphSpecBuilder:
    def __init__(self):
        self._ids = itertools.count(1)
        self.layers = {}        # layer id -> {"type": ..., "settings": ...}, in insertion order
        self.connections = []   # (source id, source port, target id, target port)

    def add_layer(self, layer_type, settings=None):
        layer_id = "layer-%d" % next(self._ids)
        self.layers[layer_id] = {"type": layer_type, "settings": dict(settings or {})}
        return layer_id

    def add_connection(self, source_id, source_port, target_id, target_port):
        for layer_id in (source_id, target_id):
            if layer_id not in self.layers:
                raise KeyError(layer_id)
        self.connections.append((source_id, source_port, target_id, target_port))

    def build(self):
        return {"layers": dict(self.layers), "connections": list(self.connections)}
