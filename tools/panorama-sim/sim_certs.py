"""Certificates for the simulated Panorama: a private CA and a server certificate signed by it,
made with the openssl command-line tool (the Python standard library cannot create them).

The CA's private key is deleted once the server certificate is signed: clients only need
ca.pem to trust the server, and nothing else should be able to sign with that CA.
"""

import ipaddress
import os
import secrets
import subprocess

_CONFIG = """\
[req]
distinguished_name = dn
prompt = no

[dn]
CN = Panorama simulator CA

[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
"""

_SERVER_EXTENSIONS = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
subjectAltName = {names}
"""


def subject_alt_names(names):
    """SAN entries for a list of names: IP addresses become IP entries, the rest DNS ones."""
    entries = []
    for name in names:
        try:
            entries.append("IP:%s" % ipaddress.ip_address(name))
        except ValueError:
            entries.append("DNS:%s" % name)
    return ",".join(entries)


def _openssl(*args):
    result = subprocess.run(("openssl",) + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RuntimeError("openssl %s failed: %s"
                           % (args[0], result.stderr.decode(errors="replace")))


def create(directory, names, days=825):
    """Writes ca.pem, server.pem (valid for `days`) and server-key.pem into directory; returns
    their paths."""
    os.makedirs(directory, exist_ok=True)
    path = lambda name: os.path.join(directory, name)
    config, extensions = path("openssl-sim.cnf"), path("server-ext.cnf")
    ca_key, csr = path("ca-key.pem"), path("server.csr")
    with open(config, "w") as f:
        f.write(_CONFIG)
    with open(extensions, "w") as f:
        f.write(_SERVER_EXTENSIONS.format(names=subject_alt_names(names)))
    ec = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
    try:
        _openssl("req", "-x509", *ec, "-config", config, "-extensions", "ca", "-keyout", ca_key,
                 "-out", path("ca.pem"), "-days", "3650", "-sha256")
        _openssl("req", "-new", *ec, "-config", config, "-subj", "/CN=%s" % names[0],
                 "-keyout", path("server-key.pem"), "-out", csr)
        _openssl("x509", "-req", "-in", csr, "-CA", path("ca.pem"), "-CAkey", ca_key,
                 "-set_serial", "0x" + secrets.token_hex(12), "-days", str(days), "-sha256",
                 "-extfile", extensions, "-out", path("server.pem"))
    finally:
        for leftover in (config, extensions, ca_key, csr):
            if os.path.exists(leftover):
                os.remove(leftover)
    return path("ca.pem"), path("server.pem"), path("server-key.pem")
