"""The token a benchmark's `qarn-host serve` requires on every API request."""
import os
import secrets


def write_token(folder, name="token"):
    """A fresh random token in FOLDER/NAME (mode 0600): (path, token)."""
    token = secrets.token_hex(16)
    path = os.path.join(folder, name)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(token + "\n")
    return path, token


def bearer(token):
    """The request header that carries TOKEN, as a dict for http.client."""
    return {"Authorization": "Bearer " + token}
