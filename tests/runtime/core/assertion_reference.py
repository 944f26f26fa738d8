"""An independent signer and verifier of caller assertions from Python's standard library.

Reads a JSON list of requests from argv[1], prints a JSON list of answers:
  {"op": "sign", "secret": s, "payload": {...}}  -> {"token": t}
  {"op": "verify", "secret": s, "token": t}      -> {"payload": {...}} or {"error": reason}
"""

import base64
import hashlib
import hmac
import json
import sys


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def canonical(payload):
    return json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def sign(secret, payload):
    body = canonical(payload)
    return b64(body) + "." + b64(hmac.new(secret.encode("utf-8"), body, hashlib.sha256).digest())


def verify(secret, token):
    body_part, mac_part = token.split(".")
    body = unb64(body_part)
    if not hmac.compare_digest(hmac.new(secret.encode("utf-8"), body, hashlib.sha256).digest(), unb64(mac_part)):
        return {"error": "bad_signature"}
    payload = json.loads(body.decode("utf-8"))
    if canonical(payload) != body:
        return {"error": "bad_format"}
    return {"payload": payload}


answers = []
for req in json.loads(sys.argv[1]):
    if req["op"] == "sign":
        answers.append({"token": sign(req["secret"], req["payload"])})
    else:
        answers.append(verify(req["secret"], req["token"]))
print(json.dumps(answers, ensure_ascii=False))
