"""Helpers of the statistics classes (stand-in)."""
from quillorandex.createDataObject import createDataObject


def create_data_object_for_list_of_1D_arrays(values, name_list, object_name):
    """One chart holding every series, keyed by the chart's name."""
    return {object_name: createDataObject(values, type_list=["line"] * len(values), name_list=name_list)}
