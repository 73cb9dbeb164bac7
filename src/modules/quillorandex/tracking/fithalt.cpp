// quillorandex.tracking.fithalt: the usage event sent when the training of a
// model stops.
#include "qx/runtime.hpp"

using namespace qx;

QX_MODULE(fithalt) {
    m.from_import("quillorandex.tracking.utils", "get_layer_counts");
    m.from_import("quillorandex.tracking.utils", "aggregate_summaries");
    m.from_import("quillorandex.tracking.utils", "get_tool_version");

    handle module = m.ptr();

    m.def("send_fithalt",
          {"tracker", "reqscope", "model_id", "graph_spec", "training_duration", "dataset_size", "sample_size",
           "num_iters_completed", "num_epochs_completed", "batch_size", "data_units_iter_based",
           "data_units_epoch_based", "model_params", "trainable_params", "progress", "all_output_summaries"},
          [module](handle tracker, handle reqscope, handle model_id, handle graph_spec, handle training_duration,
                   handle dataset_size, handle sample_size, handle num_iters_completed,
                   handle num_epochs_completed, handle batch_size, handle data_units_iter_based,
                   handle data_units_epoch_based, handle model_params, handle trainable_params, handle progress,
                   handle all_output_summaries) {
              dict payload;
              payload["model_id"] = model_id;
              payload["dataset_size_bytes"] = dataset_size;
              payload["sample_size"] = sample_size;
              payload["num_iters_completed"] = num_iters_completed;
              payload["num_epochs_completed"] = num_epochs_completed;
              payload["batch_size"] = batch_size;
              payload["data_units_iter_based"] = data_units_iter_based;
              payload["data_units_epoch_based"] = data_units_epoch_based;
              payload["model_params"] = model_params;
              payload["trainable_params"] = trainable_params;
              payload["training_duration"] = training_duration;
              payload["progress"] = progress;
              payload.attr("update")(module.attr("get_layer_counts")(graph_spec));
              payload.attr("update")(module.attr("aggregate_summaries")(all_output_summaries));
              tracker.attr("emit")("training-stopped", reqscope, payload);
          });
}
