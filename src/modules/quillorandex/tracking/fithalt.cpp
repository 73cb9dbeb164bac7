// quillorandex.tracking.fithalt: the usage event sent when the training of a
// model stops.
#include "qx/runtime.hpp"

using namespace qx;

namespace {

// Gathers the figures of a finished or interrupted run into one flat payload. The values are
// stored as received, with no conversion or check, so units and ranges are up to the caller.
void send_fithalt(handle tracker, handle reqscope, handle model_id, handle graph_spec, handle training_duration,
                  handle dataset_size, handle sample_size, handle num_iters_completed, handle num_epochs_completed,
                  handle batch_size, handle data_units_iter_based, handle data_units_epoch_based, handle model_params,
                  handle trainable_params, handle progress, handle all_output_summaries) {
    dict payload;
    set_item(payload, "model_id"_n, model_id);
    // The key differs from the parameter's name: the caller must pass the dataset size in bytes.
    set_item(payload, "dataset_size_bytes"_n, dataset_size);
    set_item(payload, "sample_size"_n, sample_size);
    set_item(payload, "num_iters_completed"_n, num_iters_completed);
    set_item(payload, "num_epochs_completed"_n, num_epochs_completed);
    set_item(payload, "batch_size"_n, batch_size);
    set_item(payload, "data_units_iter_based"_n, data_units_iter_based);
    set_item(payload, "data_units_epoch_based"_n, data_units_epoch_based);
    set_item(payload, "model_params"_n, model_params);
    set_item(payload, "trainable_params"_n, trainable_params);
    set_item(payload, "training_duration"_n, training_duration);
    set_item(payload, "progress"_n, progress);
    // The two merges follow the fixed keys, and for a key present more than once the last write
    // wins: summaries override layer counts, and both override the values above.
    call_method(payload, "update"_n, call(global("get_layer_counts"_n), graph_spec));
    call_method(payload, "update"_n, call(global("aggregate_summaries"_n), all_output_summaries));
    call_method(tracker, "emit"_n, "training-stopped"_n, reqscope, payload);
}

}  // namespace

QX_MODULE(fithalt) {
    m.from_import("quillorandex.tracking.utils", "get_layer_counts");
    m.from_import("quillorandex.tracking.utils", "aggregate_summaries");
    m.from_import("quillorandex.tracking.utils", "get_tool_version");

    // These names must stay in the order of the function's parameters. Every parameter is a
    // handle, so the compiler would accept a swap and the figures would land under the wrong keys.
    // None has a default.
    m.def("send_fithalt",
          {"tracker", "reqscope", "model_id", "graph_spec", "training_duration", "dataset_size", "sample_size",
           "num_iters_completed", "num_epochs_completed", "batch_size", "data_units_iter_based",
           "data_units_epoch_based", "model_params", "trainable_params", "progress", "all_output_summaries"},
          send_fithalt);
}
