"""Chart data objects (stand-in)."""
import numpy as np


def createDataObject(data_list, type_list=None, name_list=None):
    """A chart of one series per array in `data_list`."""
    series = []
    for index, data in enumerate(data_list):
        series.append({
            "data": np.asarray(data).tolist(),
            "type": type_list[index] if type_list else None,
            "name": name_list[index] if name_list else None,
        })
    return {"series": series}
