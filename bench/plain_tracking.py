"""The three usage events (quillorandex.tracking.fitbegin, fithalt and
contactbind) in plain Python."""
import datetime

from quillorandex.tracking.utils import (aggregate_summaries, get_cpu_count, get_gpu_count, get_layer_counts,
                                         get_system, get_tool_version)


def send_fitbegin(tracker, reqscope, model_id, graph_spec):
    payload = {"model_id": model_id, "version": get_tool_version()}
    payload.update(get_layer_counts(graph_spec))
    tracker.emit("training-started", reqscope, payload)


def send_fithalt(tracker, reqscope, model_id, graph_spec, training_duration, dataset_size, sample_size,
                 num_iters_completed, num_epochs_completed, batch_size, data_units_iter_based, data_units_epoch_based,
                 model_params, trainable_params, progress, all_output_summaries):
    payload = {
        "model_id": model_id,
        "dataset_size_bytes": dataset_size,
        "sample_size": sample_size,
        "num_iters_completed": num_iters_completed,
        "num_epochs_completed": num_epochs_completed,
        "batch_size": batch_size,
        "data_units_iter_based": data_units_iter_based,
        "data_units_epoch_based": data_units_epoch_based,
        "model_params": model_params,
        "trainable_params": trainable_params,
        "training_duration": training_duration,
        "progress": progress,
    }
    payload.update(get_layer_counts(graph_spec))
    payload.update(aggregate_summaries(all_output_summaries))
    tracker.emit("training-stopped", reqscope, payload)


def send_contactbind(tracker, reqscope):
    payload = {
        "email": reqscope.get("user_email"),
        "user_id": reqscope.get("user_id"),
        "Version": get_tool_version(),
        "$time": datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None).isoformat(),
        "Session ID": "",
        "Number of GPUs": get_gpu_count(),
        "Number of CPUs": get_cpu_count(),
        "OS": get_system(),
    }
    tracker.emit("contactbind", reqscope, payload)
