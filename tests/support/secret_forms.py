"""Distinctive credentials for tests that look for leaks, and every form in which a leaked one
could show up: as configured, percent-encoded (upper- or lower-case hex, with "+" or "%20" for
a space), and the distinctive core that survives any of these encodings."""

import re
import urllib.parse

# Each holds characters that percent-encoding changes, so the encoded forms differ from the
# plain one; the core "SECRET-..." part is left alone by every encoding.
PASSWORD = "Pw-SECRET-9f3a&+/ #%x"
KEY = "Key-SECRET-77b1+/=="
CORES = ("SECRET-9f3a", "SECRET-77b1")


def forms(secret):
    encoded = urllib.parse.quote(secret, safe="")
    lower = re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), encoded)
    return {secret, encoded, lower, urllib.parse.quote_plus(secret, safe="")}


def leaks(text, secrets=(PASSWORD, KEY)):
    """The secret forms and cores that occur in `text` (bytes or str); [] when it is clean."""
    if isinstance(text, bytes):
        text = text.decode("latin-1")
    found = [core for core in CORES if core in text]
    for secret in secrets:
        found += [form for form in forms(secret) if form in text]
    return found
