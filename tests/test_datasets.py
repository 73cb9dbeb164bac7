"""Dataset access: records through the back-end client, tables from real CSV
files with their file-path columns joined onto the file's folder."""
import io
import logging
import os
import traceback

import pandas as pd
import pytest
import requests

from quillorandex.backend import BackendClient, DatasetNotFound
from quillorandex.data.base import DataLoader
from quillorandex.data.settings import DatasetSettings
from quillorandex.reqscope import CallContext
from quillorandex.resources import datasets
from quillorandex.resources.datasets import DatasetAccess

LOGGER = "quillorandex.resources.datasets"


class RecordingClient:
    """A back-end client that answers from a table and notes every call."""

    def __init__(self, records=None, failure=None):
        self.records = records or {}
        self.failure = failure
        self.calls = []

    def get_dataset(self, reqscope, dataset_id):
        self.calls.append((reqscope, dataset_id))
        if self.failure is not None:
            raise self.failure
        return self.records[dataset_id]


@pytest.fixture
def reqscope():
    return CallContext(auth_token=None, auth_token_raw=None, user_email="ann@example.com", user_id="u1")


@pytest.fixture
def table(tmp_path):
    """data/set/table.csv with a numeric, a categorical and a file-path column."""
    folder = tmp_path / "data" / "set"
    folder.mkdir(parents=True)
    path = folder / "table.csv"
    path.write_text("size,kind,image\n1,cat,img/1.png\n2,dog,img/2.png\n3,cat,/abs/3.png\n")
    return path


def entry_names(trace):
    return [entry.name for entry in traceback.extract_tb(trace)]


def records(caplog):
    return [r for r in caplog.records if r.name == LOGGER]


def test_module_body():
    assert datasets.pd is pd
    assert datasets.requests is requests
    assert datasets.StringIO is io.StringIO
    assert datasets.os is os
    assert datasets.logger.name == LOGGER
    assert DatasetAccess.__bases__ == (object,)
    assert DatasetAccess.__doc__ is None


def test_lookups_ask_the_client_every_time(reqscope):
    client = RecordingClient({7: {"name": "Flowers", "location": "a.csv", "is_quillorandex_sourced": 1}})
    access = DatasetAccess(client)
    assert access._dorv is client
    assert access.get_name(reqscope, 7) == "Flowers"
    assert access.get_name(reqscope, 7) == "Flowers"
    assert client.calls == [(reqscope, 7), (reqscope, 7)]
    assert client.calls[0][0] is reqscope


@pytest.mark.parametrize(
    "value, expected", [(None, False), (0, False), ("", False), ("yes", True), (3, True), (-0.5, True)]
)
def test_is_quillorandex_sourced_is_the_truth_of_the_record_value(reqscope, value, expected):
    access = DatasetAccess(RecordingClient({1: {"is_quillorandex_sourced": value}}))
    assert access.is_quillorandex_sourced(reqscope, 1) is expected


@pytest.mark.parametrize(
    "dataset_id, location, expected",
    [
        (42, "x\\y.csv", "x/y.csv"),
        ("d1", "C:\\data\\set\\table.csv", "C:/data/set/table.csv"),
        (3, "plain/path.csv", "plain/path.csv"),
    ],
)
def test_get_location_turns_backslashes_and_logs(reqscope, caplog, dataset_id, location, expected):
    access = DatasetAccess(RecordingClient({dataset_id: {"location": location}}))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert access.get_location(reqscope, dataset_id) == expected
    [record] = records(caplog)
    assert record.levelno == logging.INFO
    assert record.getMessage() == f"Found dataset {dataset_id} at {expected}"


@pytest.mark.parametrize(
    "operation, record, error_type, message",
    [
        ("get_location", {}, KeyError, "Failed getting dataset location"),
        ("get_location", {"location": 5}, AttributeError, "Failed getting dataset location"),
        ("get_name", {}, KeyError, "Failed getting dataset name"),
        ("is_quillorandex_sourced", {}, KeyError, "Failed checking if dataset is quillorandex sourced"),
    ],
)
def test_a_failed_lookup_is_logged_with_its_trace_and_raised_again(reqscope, caplog, operation, record, error_type, message):
    access = DatasetAccess(RecordingClient({1: record}))
    with pytest.raises(error_type) as raised:
        getattr(access, operation)(reqscope, 1)
    [logged] = records(caplog)
    assert logged.levelno == logging.ERROR
    assert logged.getMessage() == message
    assert logged.exc_info[1] is raised.value
    # As from the plain method's except block: the trace shows the method,
    # and the error raised on has its entry once.
    assert "Traceback (most recent call last):" in caplog.text
    assert entry_names(logged.exc_info[2]) == [operation]
    assert entry_names(raised.value.__traceback__)[1:] == [operation]


@pytest.mark.parametrize("operation", ["get_name", "get_location", "is_quillorandex_sourced"])
def test_an_error_of_the_client_passes_unlogged(reqscope, caplog, operation):
    failure = ConnectionError("back end unreachable")
    access = DatasetAccess(RecordingClient(failure=failure))
    with pytest.raises(ConnectionError) as raised:
        getattr(access, operation)(reqscope, 1)
    assert raised.value is failure
    assert records(caplog) == []


def test_get_dataframe_reads_a_backslash_location_and_joins_the_file_paths(reqscope, caplog, table):
    location = str(table).replace("/", "\\")
    access = DatasetAccess(RecordingClient({9: {"location": location}}))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        df = access.get_dataframe(reqscope, 9, fix_paths_for=["image"])
    folder = str(table.parent)
    assert list(df["image"]) == [f"{folder}/img/1.png", f"{folder}/img/2.png", "/abs/3.png"]
    assert list(df["size"]) == [1, 2, 3]
    assert list(df["kind"]) == ["cat", "dog", "cat"]
    found, loaded = [r.getMessage() for r in records(caplog)]
    assert found == f"Found dataset 9 at {table}"
    assert loaded == f"Loaded dataframe for dataset 9. Head:\n{pd.read_csv(table).head()}"


@pytest.mark.parametrize("fix_paths_for", [None, []])
def test_get_dataframe_without_path_columns_leaves_cells_as_read(reqscope, table, fix_paths_for):
    access = DatasetAccess(RecordingClient({1: {"location": str(table)}}))
    df = access.get_dataframe(reqscope, 1, fix_paths_for=fix_paths_for)
    pd.testing.assert_frame_equal(df, pd.read_csv(table))


def test_get_dataframe_with_a_location_without_folder_keeps_the_cells(reqscope, table, monkeypatch):
    monkeypatch.chdir(table.parent)
    access = DatasetAccess(RecordingClient({1: {"location": "table.csv"}}))
    df = access.get_dataframe(reqscope, 1, fix_paths_for=["image", "kind"])
    assert list(df["image"]) == ["img/1.png", "img/2.png", "/abs/3.png"]
    assert list(df["kind"]) == ["cat", "dog", "cat"]


def test_get_dataframe_goes_through_get_location_of_the_object(reqscope, table):
    class Relocated(DatasetAccess):
        def get_location(self, reqscope, dataset_id):
            return str(table)

    df = Relocated(RecordingClient()).get_dataframe(reqscope, 1)
    assert len(df) == 3


def test_a_missing_location_is_logged_twice(reqscope, caplog):
    access = DatasetAccess(RecordingClient({1: {"name": "no file"}}))
    with pytest.raises(KeyError) as raised:
        access.get_dataframe(reqscope, 1)
    logged = records(caplog)
    assert [r.getMessage() for r in logged] == ["Failed getting dataset location", "Failed getting dataframe"]
    assert all(r.exc_info[1] is raised.value for r in logged)
    assert [entry_names(r.exc_info[2]) for r in logged] == [["get_location"], ["get_dataframe", "get_location"]]


def test_a_client_error_in_get_dataframe_is_logged_once(reqscope, caplog):
    access = DatasetAccess(RecordingClient(failure=DatasetNotFound("No dataset with id 1")))
    with pytest.raises(DatasetNotFound):
        access.get_dataframe(reqscope, 1)
    assert [r.getMessage() for r in records(caplog)] == ["Failed getting dataframe"]


@pytest.mark.parametrize(
    "content, fix_paths_for, error_type",
    [
        (None, None, FileNotFoundError),  # no file at the location
        ("size,image\n1,a.png\n", ["picture"], KeyError),  # a column the table lacks
        ("size,image\n1,a.png\n2,\n", ["image"], TypeError),  # an empty cell reads as a missing value
    ],
)
def test_get_dataframe_failures_are_logged_and_raised(reqscope, caplog, tmp_path, content, fix_paths_for, error_type):
    path = tmp_path / "t.csv"
    if content is not None:
        path.write_text(content)
    access = DatasetAccess(RecordingClient({1: {"location": str(path)}}))
    with pytest.raises(error_type) as raised:
        access.get_dataframe(reqscope, 1, fix_paths_for=fix_paths_for)
    failed = [r for r in records(caplog) if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in failed] == ["Failed getting dataframe"]
    assert failed[0].exc_info[1] is raised.value


def test_the_stand_in_client_serves_registered_records(reqscope, table):
    client = BackendClient(registry="")
    client.add_dataset(5, str(table), name="t", is_quillorandex_sourced=True)
    access = DatasetAccess(client)
    assert access.get_name(reqscope, "5") == "t"
    assert access.is_quillorandex_sourced(reqscope, 5) is True
    with pytest.raises(DatasetNotFound, match="No dataset with id 6"):
        access.get_name(reqscope, 6)


def test_get_data_loader_and_parse_settings_build_the_data_types(reqscope, table):
    access = DatasetAccess(RecordingClient())
    df = pd.read_csv(table)
    settings = DatasetAccess.parse_settings({"datasetId": 1, "featureSpecs": {"image": {"datatype": "image"}}})
    assert isinstance(settings, DatasetSettings)
    assert settings.file_based_features == ["image"]
    loader = access.get_data_loader(df, settings, {"m": 1}, num_repeats=3)
    assert isinstance(loader, DataLoader)
    assert (loader.df is df, loader.settings is settings, loader.metadata, loader.num_repeats) == (True, True, {"m": 1}, 3)
    with pytest.raises(TypeError):
        DatasetAccess.parse_settings(["not", "a", "mapping"])
