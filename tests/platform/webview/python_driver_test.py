"""The Python driver client against the demo program."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, sys.argv[2])
import webview_driver  # noqa: E402


def main():
    demo = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        sock = os.path.join(tmp, "driver.sock")
        env = dict(os.environ, XDG_RUNTIME_DIR=tmp, VELTRANE_DRIVER_SOCKET=sock)
        proc = subprocess.Popen([demo], env=env)
        try:
            with webview_driver.Driver.connect(sock) as d:
                assert d.invoke("main", "echo", {"a": [1, "ü"]}) == {
                    "resolved": True, "value": {"a": [1, "ü"]}, "value_json": '{"a":[1,"ü"]}'}
                assert d.invoke("main", "secret") == {"resolved": False, "error": "Command secret not allowed by ACL"}
                assert [w["label"] for w in d.windows()] == ["main", "second"]
                status, mime, body = d.asset("/logo.png")
                with open(os.path.join(os.path.dirname(__file__), "demo_pages", "logo.png"), "rb") as f:
                    assert (status, mime, body) == (200, "image/png", f.read())
                try:
                    d.request("no_such_op")
                    raise AssertionError("an unknown op was accepted")
                except webview_driver.DriverError as e:
                    assert str(e) == 'unknown op "no_such_op"', str(e)
                assert d.run_event("exit_requested", code=0) == {"exiting": True}
            assert proc.wait(timeout=10) == 0
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    print("python driver: ok")


if __name__ == "__main__":
    main()
