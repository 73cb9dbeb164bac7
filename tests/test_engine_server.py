"""The whole road through the engine server process that `make run` starts,
in a network namespace of its own so that its fixed port 5001 is free."""
import json
import os
import re
import shutil
import signal
import subprocess

import pytest

from conftest import PYTHON, ROOT

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "road_driver.py")


def namespaces_available():
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        return False
    return subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0


@pytest.fixture
def registry(tmp_path):
    sample = os.path.join(ROOT, "build", "python", "quillorandex", "sample_data", "flowers", "data.csv")
    records = [
        {"id": "1", "name": "Flowers (sample)", "location": sample, "is_quillorandex_sourced": True},
        {"id": "2", "name": "gone", "location": str(tmp_path / "gone.csv")},
    ]
    path = tmp_path / "datasets.json"
    path.write_text(json.dumps(records))
    return path


@pytest.mark.timeout(150)
@pytest.mark.skipif(not namespaces_available(), reason="network namespaces are not available here")
def test_the_engine_server_runs_the_sessions_end_to_end(tmp_path, registry):
    env = dict(os.environ, QX_DATASET_REGISTRY=str(registry), QX_MAX_SERVING_TTL="60",
               QX_SERVING_DIR=str(tmp_path / "serving"), QX_RENDER_LOG_LEVEL="DEBUG")
    log = tmp_path / "server.log"
    driver = subprocess.Popen(["unshare", "-n", PYTHON, DRIVER, str(log)], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = driver.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(driver.pid, signal.SIGKILL)
        driver.communicate(timeout=10)
        pytest.fail(f"the road did not end in time; server log:\n{log.read_text()}")
    assert driver.returncode == 0, f"{err}\nserver log:\n{log.read_text()}"
    seen = json.loads(out)
    server_log = log.read_text()

    complete = seen["complete"]
    assert complete["final"]["status"] == "complete"
    assert complete["final"]["metadata"]["species"]["num_classes"] == 3
    # every record of the session, as the results cache logged it
    written = re.findall(rf"Preprocessing session {complete['id']}: (.*)$", server_log, re.M)
    assert written[0] == "Initializing preprocessing..."
    assert written[-1] == "complete"
    assert "Step 0/3 for feature 'petal_length': building numerical pipeline" in written
    assert len(written) == 2 + 6

    failed = seen["failed"]["final"]
    assert failed["status"] == "failed"
    assert failed["error"]["error"] == "Error during preprocessing!"
    assert "Exception in preprocessing session interface!" in server_log

    code, body = seen["datatypes"]
    assert code == 200 and body["datatypes"]["image_path"]["default"] == "image"
    assert seen["refused"] == [400, {"error": "ttl cannot exceed 60"}]
    assert seen["serving"]["status"] == "serving"
    assert seen["stopped"]["status"] == "stopped"
