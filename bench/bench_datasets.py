"""Dataset access: the record lookups, and get_dataframe with fix_paths_for
on a CSV file (pandas does most of that work on both sides)."""
import os
import shutil
import tempfile

from harness import Figure, loop, same

MODULES = ["datasets"]
ROWS = 20_000


class Client:
    def __init__(self, location):
        self.record = {"location": location, "is_quillorandex_sourced": 1, "name": "table"}

    def get_dataset(self, reqscope, dataset_id):
        return self.record


def figures():
    import logging
    import warnings

    import pandas as pd

    import plain_datasets
    from quillorandex.resources.datasets import DatasetAccess

    # The info lines are written at the level the engine runs at in production
    # (INFO by default) but go nowhere: the formatting is timed, not the stream.
    for name in ("quillorandex.resources.datasets", "bench.plain_datasets"):
        logger = logging.getLogger(name)
        logger.setLevel(logging.INFO)
        logger.addHandler(logging.NullHandler())
        logger.propagate = False
    warnings.simplefilter("ignore", FutureWarning)  # applymap's deprecation, on both sides

    folder = tempfile.mkdtemp(prefix="bench-datasets-")
    path = os.path.join(folder, "table.csv")
    with open(path, "w") as f:
        f.write("size,kind,image,mask\n")
        for i in range(ROWS):
            f.write(f"{i % 97},{'cat' if i % 3 else 'dog'},images/{i}.png,masks/{i}.png\n")
    client = Client(path.replace("/", "\\"))
    native, plain = DatasetAccess(client), plain_datasets.DatasetAccess(client)
    columns = ["image", "mask"]

    def check():
        pd.testing.assert_frame_equal(native.get_dataframe(None, 1, fix_paths_for=columns),
                                      plain.get_dataframe(None, 1, fix_paths_for=columns))
        for op in ("get_location", "is_quillorandex_sourced", "get_name"):
            same(getattr(native, op)(None, 1), getattr(plain, op)(None, 1), op)

    def lookups(access):
        def run(n):
            for _ in range(n):
                access.get_location(None, 1)
                access.is_quillorandex_sourced(None, 1)
                access.get_name(None, 1)
        return run

    return [
        Figure("datasets", "get_location + is_quillorandex_sourced + get_name (info line formatted)",
               lookups(native), lookups(plain), check=check),
        Figure("datasets", "get_dataframe with fix_paths_for, %d rows, 2 path columns" % ROWS,
               loop(native.get_dataframe, None, 1, columns), loop(plain.get_dataframe, None, 1, columns),
               n=1, rounds=11, teardown=lambda: shutil.rmtree(folder, ignore_errors=True),
               note="read_csv, head() and applymap take nearly all of both sides"),
    ]
