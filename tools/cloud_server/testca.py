"""A throw-away certificate authority for tests, made with the openssl CLI.

make_test_ca(directory) leaves in `directory`:
  ca.pem / ca.key          the authority (trust it with SSL_CERT_FILE=ca.pem)
  server.pem / server.key  a server certificate for 127.0.0.1 and localhost
Files already there are reused, so one directory can serve many servers.
"""
import os
import subprocess

_EXTENSIONS = """\
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
"""


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_test_ca(directory, name="Pelmor Test CA"):
    """Creates (or reuses) the authority and server certificate; returns paths."""
    os.makedirs(directory, exist_ok=True)
    paths = {k: os.path.join(directory, f) for k, f in (
        ("ca_file", "ca.pem"), ("ca_key", "ca.key"),
        ("cert_file", "server.pem"), ("key_file", "server.key"))}
    if all(os.path.exists(p) for p in paths.values()):
        return paths
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem",
             "-days", "30", "-subj", f"/CN={name}",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write(_EXTENSIONS)
    _openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr",
             "-subj", "/CN=127.0.0.1", cwd=directory)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
             "-days", "30", "-extfile", "server.ext", "-extensions", "server",
             "-out", "server.pem", cwd=directory)
    for f in ("ca.key", "server.key"):
        os.chmod(os.path.join(directory, f), 0o600)
    return paths
