"""Usage events of the engine (stand-in): the data-selected event."""


def send_data_selected(tracker, reqscope, path, is_qdex_sourced, dataset_id):
    payload = {"path": path, "is_qdex_sourced": is_qdex_sourced, "dataset_id": dataset_id}
    tracker.emit("data-selected", reqscope, payload)
