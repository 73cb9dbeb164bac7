"""Drives the engine server, started by its own launcher, over HTTP: run
inside a private network namespace so that the server's fixed port is free.
Prints what it saw as one JSON object; the server's output goes to argv[1]."""
import ctypes
import json
import os
import signal
import subprocess
import sys
import time

import requests

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BASE = "http://127.0.0.1:5001"
SETTINGS = {
    "datasetId": "1",
    "featureSpecs": {
        "petal_length": {"datatype": "numerical"},
        "species": {"datatype": "categorical"},
        "image_path": {"datatype": "image"},
    },
}


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def until(fetch, done, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        try:
            answer = fetch()
            if done(answer):
                return answer
        except requests.ConnectionError:
            answer = None
        if time.monotonic() > deadline:
            raise TimeoutError(f"no answer in {timeout} s; last: {answer!r}")
        time.sleep(0.05)


def preprocess(settings):
    session_id = requests.post(f"{BASE}/datasets/preprocessing", json={"datasetSettings": settings},
                               timeout=5).json()["preprocessingSessionId"]
    final = until(lambda: requests.get(f"{BASE}/datasets/preprocessing/{session_id}", timeout=5).json(),
                  lambda a: a["status"] in ("complete", "failed"))
    return {"id": session_id, "final": final}


def main(log_path):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    seen = {}
    with open(log_path, "w") as log:
        server = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "kernelhost.py")],
                                  stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        try:
            until(lambda: requests.get(f"{BASE}/healthy", timeout=2), lambda a: a.status_code == 200)
            seen["complete"] = preprocess(SETTINGS)
            seen["failed"] = preprocess(dict(SETTINGS, datasetId="2"))
            answer = requests.get(f"{BASE}/datasets/1/datatypes", timeout=5)
            seen["datatypes"] = [answer.status_code, answer.json()]
            answer = requests.post(f"{BASE}/serving", json={"modelId": "m1", "ttl": 61}, timeout=5)
            seen["refused"] = [answer.status_code, answer.json()]
            serving_id = requests.post(f"{BASE}/serving", json={"modelId": "m1", "ttl": 60},
                                       timeout=5).json()["servingSessionId"]
            url = f"{BASE}/serving/{serving_id}/status"
            seen["serving"] = until(lambda: requests.get(url, timeout=5), lambda a: a.status_code == 200).json()
            requests.post(f"{BASE}/serving/{serving_id}/stop", timeout=5)
            seen["stopped"] = requests.get(url, timeout=5).json()
        finally:
            server.terminate()
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait(10)
    print(json.dumps(seen))


if __name__ == "__main__":
    main(sys.argv[1])
