"""Client of the headless web-view driver (JSON lines on a Unix socket), standard library only.

    with Driver.connect(os.environ["VELTRANE_DRIVER_SOCKET"]) as d:
        answer = d.invoke("main", "is_desktop")
        assert answer["resolved"] and answer["value"] is True
"""

import base64
import json
import socket
import time


class DriverError(Exception):
    """The driver refused a request (the message is its error text)."""


class Driver:
    def __init__(self, sock):
        self._sock = sock
        self._buffer = b""
        self._next_id = 1

    @classmethod
    def connect(cls, path, wait=10.0):
        """Connects, retrying until `wait` seconds pass, then pings so the application loop runs."""
        deadline = time.monotonic() + wait
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(path)
                break
            except OSError:
                s.close()
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.01)
        d = cls(s)
        d.request("ping", timeout=max(wait, 1.0))
        return d

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def request(self, op, timeout=10.0, **fields):
        rid = self._next_id
        self._next_id += 1
        fields.update(op=op, id=rid)
        self._sock.sendall((json.dumps(fields) + "\n").encode())
        deadline = time.monotonic() + timeout
        while True:
            nl = self._buffer.find(b"\n")
            if nl >= 0:
                line, self._buffer = self._buffer[:nl], self._buffer[nl + 1:]
                resp = json.loads(line)
                if resp.get("id") != rid:
                    continue  # the late answer of a request that timed out
                if resp.get("ok"):
                    return resp.get("result")
                raise DriverError(resp.get("error", "driver error"))
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("driver did not answer in time")
            self._sock.settimeout(left)
            try:
                chunk = self._sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise ConnectionError("the driver closed the connection")
            self._buffer += chunk

    # Page calls: {"resolved": True, "value": ..., "value_json": "<exact answer text>"} or
    # {"resolved": False, "error": "..."}.
    def invoke(self, window, command, args=None, url=None, timeout=10.0):
        fields = {"window": window, "command": command, "args": args if args is not None else {}}
        if url is not None:
            fields["url"] = url
        return self.request("invoke", timeout=timeout, **fields)

    def windows(self):
        return self.request("windows")

    def window(self, label):
        return self.request("window", window=label)

    def events(self, since=0, window=None):
        fields = {"since": since}
        if window is not None:
            fields["window"] = window
        return self.request("events", **fields)

    def notifications(self):
        return self.request("notifications")

    def openings(self):
        return self.request("openings")

    def launches(self):
        return self.request("launches")

    def menus(self):
        return self.request("menus")

    def dialogs(self):
        return self.request("dialogs")

    def close_window(self, label):
        return self.request("close", window=label)["closed"]

    def navigate(self, label, url):
        return self.request("navigate", window=label, url=url)

    def run_event(self, event, **fields):
        return self.request("run_event", event=event, **fields)

    def menu_click(self, item):
        return self.request("menu_click", item=item)

    def tray_click(self, item):
        return self.request("tray_click", item=item)

    def tray_icon(self, kind="click", button="left", state="up"):
        return self.request("tray_icon", kind=kind, button=button, state=state)

    def second_launch(self, args, cwd="/"):
        return self.request("second_launch", args=list(args), cwd=cwd)

    def asset(self, path):
        """(status, mime, body bytes) of an own-origin page or asset."""
        r = self.request("asset", path=path)
        return r["status"], r["mime"], base64.b64decode(r["body_base64"], validate=True)
