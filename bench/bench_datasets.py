"""get_dataframe with fix_paths_for on a 200,000-row CSV: the native dataset
access against plain Python doing the same pandas calls, interleaved."""
import logging
import os
import statistics
import sys
import tempfile
import time

import pandas as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "python"))

from quillorandex.resources.datasets import DatasetAccess  # noqa: E402

ROWS = 200_000
ROUNDS = 7

logger = logging.getLogger("bench.datasets")


class PythonDatasetAccess:
    """The same steps as the engine's dataset access, written in Python."""

    def __init__(self, dorv):
        self._dorv = dorv

    def get_location(self, reqscope, dataset_id):
        record = self._dorv.get_dataset(reqscope, dataset_id)
        try:
            location = record["location"].replace("\\", "/")
            logger.info(f"Found dataset {dataset_id} at {location}")
            return location
        except Exception:
            logger.exception("Failed getting dataset location")
            raise

    def get_dataframe(self, reqscope, dataset_id, fix_paths_for=None):
        try:
            location = self.get_location(reqscope, dataset_id)
            df = pd.read_csv(location)
            logger.info(f"Loaded dataframe for dataset {dataset_id}. Head:\n{df.head()}")
            if fix_paths_for:
                directory = os.path.dirname(location)
                df[fix_paths_for] = df[fix_paths_for].applymap(lambda x: os.path.join(directory, x))
            return df
        except Exception:
            logger.exception("Failed getting dataframe")
            raise


class Client:
    def __init__(self, location):
        self.location = location

    def get_dataset(self, reqscope, dataset_id):
        return {"location": self.location}


def main():
    logging.basicConfig(level=logging.WARNING)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "table.csv")
        with open(path, "w") as f:
            f.write("size,kind,image,mask\n")
            for i in range(ROWS):
                f.write(f"{i % 97},{'cat' if i % 3 else 'dog'},images/{i}.png,masks/{i}.png\n")
        client = Client(path.replace("/", "\\"))
        native, python = DatasetAccess(client), PythonDatasetAccess(client)
        columns = ["image", "mask"]
        pd.testing.assert_frame_equal(native.get_dataframe(None, 1, fix_paths_for=columns),
                                      python.get_dataframe(None, 1, fix_paths_for=columns))
        times = {"native": [], "python": []}
        for _ in range(ROUNDS):
            for name, access in (("native", native), ("python", python)):
                start = time.perf_counter()
                access.get_dataframe(None, 1, fix_paths_for=columns)
                times[name].append(time.perf_counter() - start)
    native_s, python_s = statistics.median(times["native"]), statistics.median(times["python"])
    ratio = native_s / python_s
    print(f"get_dataframe with fix_paths_for, {ROWS} rows, 2 path columns (median of {ROUNDS})")
    print(f"  DatasetAccess (native)             {native_s * 1000:8.2f} ms")
    print(f"  same steps, plain Python           {python_s * 1000:8.2f} ms")
    print(f"  native/python time ratio: {ratio:.3f}")
    if ratio > 1.05:
        sys.exit("the native dataset access is slower than plain Python")


if __name__ == "__main__":
    main()
