"""Fault switches of the simulated Panorama: checking a fault set posted by a test, and
selecting the faults that apply to one kind of request.

A fault set is a JSON object; every key is one switch. "only" restricts the whole set to one
request kind ("keygen", "inventory" or "health"); requests of other kinds then see no fault.
Unknown switches and values of the wrong type are refused, so a typo in a test fails loudly
instead of silently testing nothing.
"""

from sim_answers import DocumentFaults

KINDS = ("keygen", "inventory", "health")
DOCUMENT_KINDS = ("inventory", "health")

_FLAGS = ("drop_mid_body", "html", "keygen_without_key", "keygen_refused", "empty_body",
          "redirect_loop", "billion_laughs", "invalid_utf8", "stall_tls")
_COUNTS = ("huge", "nest", "random_bytes", "huge_header", "gzip_bomb")


class FaultError(ValueError):
    pass


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _is_count(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def _check_bad_number(value):
    if not isinstance(value, dict):
        raise FaultError('"bad_number" must be an object')
    unknown = set(value) - {"answer", "entry", "field", "text"}
    if unknown:
        raise FaultError('unknown keys in "bad_number": %s' % ", ".join(sorted(unknown)))
    if value.get("answer") not in DOCUMENT_KINDS:
        raise FaultError('"bad_number.answer" must be "inventory" or "health"')
    if not _is_count(value.get("entry", 0)):
        raise FaultError('"bad_number.entry" must be an integer >= 0')
    if not isinstance(value.get("field"), str) or not value["field"]:
        raise FaultError('"bad_number.field" must be a non-empty string')
    if not isinstance(value.get("text"), str):
        raise FaultError('"bad_number.text" must be a string')
    return {"answer": value["answer"], "entry": value.get("entry", 0), "field": value["field"],
            "text": value["text"]}


def validate(faults):
    """Returns the checked fault set, or raises FaultError naming the first problem."""
    if not isinstance(faults, dict):
        raise FaultError("the fault set must be a JSON object")
    checked = {}
    for name, value in faults.items():
        if name in _FLAGS:
            if not isinstance(value, bool):
                raise FaultError('"%s" must be true or false' % name)
        elif name in _COUNTS:
            if not _is_count(value):
                raise FaultError('"%s" must be an integer >= 0' % name)
        elif name == "delay":
            if not _is_number(value) or value < 0:
                raise FaultError('"delay" must be a number of seconds >= 0')
        elif name == "trickle":
            if not _is_number(value) or value <= 0:
                raise FaultError('"trickle" must be a number of bytes per second > 0')
        elif name == "redirect_post":
            if value not in (301, 302, 303, 307, 308):
                raise FaultError('"redirect_post" must be a redirect status code')
        elif name == "status":
            if not isinstance(value, int) or isinstance(value, bool) or not 100 <= value <= 999:
                raise FaultError('"status" must be an HTTP status code')
        elif name in ("body", "error_answer", "content_encoding"):
            if not isinstance(value, str):
                raise FaultError('"%s" must be a string' % name)
        elif name == "key_lifetime_seconds":
            if not _is_number(value) or value < 0:
                raise FaultError('"key_lifetime_seconds" must be a number of seconds >= 0')
        elif name == "key_lifetime_requests":
            if not _is_count(value):
                raise FaultError('"key_lifetime_requests" must be an integer >= 0')
        elif name == "only":
            if value not in KINDS:
                raise FaultError('"only" must be one of %s' % ", ".join(KINDS))
        elif name == "bad_number":
            value = _check_bad_number(value)
        else:
            raise FaultError('unknown fault "%s"' % name)
        checked[name] = value
    return checked


def for_kind(faults, kind):
    """The faults that apply to a request of the given kind ("other" for any request that is
    neither key generation nor one of the two known commands)."""
    only = faults.get("only")
    if only is not None and only != kind:
        return {}
    return faults


def document_faults(faults, kind):
    """The faults that change the text of an inventory or health answer."""
    bad_number = faults.get("bad_number")
    if bad_number is not None and bad_number["answer"] != kind:
        bad_number = None
    return DocumentFaults(bad_number=bad_number, huge=faults.get("huge", 0),
                          nest=faults.get("nest", 0),
                          invalid_utf8=faults.get("invalid_utf8", False),
                          billion_laughs=faults.get("billion_laughs", False))


def key_expired(faults, age, uses):
    """Whether a key `age` seconds old that has been accepted `uses` times is refused now."""
    seconds = faults.get("key_lifetime_seconds")
    requests = faults.get("key_lifetime_requests")
    return (seconds is not None and age >= seconds) or (requests is not None and uses >= requests)


def changes_document(faults):
    return any(faults.get(name) for name in ("bad_number", "huge", "nest", "invalid_utf8",
                                             "billion_laughs"))
