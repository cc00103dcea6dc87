"""XML API answers of the simulated Panorama: key generation, the device inventory and the
device health, plus the error envelopes, and the document-level faults that tests switch on
(a replaced element text, padding, deep nesting, invalid UTF-8, an entity-expansion bomb).

An answer entry is built as a small tree of (name, attributes, value) tuples, where value is a
text, a list of child nodes or `Raw` markup, and then rendered with the indentation that
Panorama uses. Inventory entries hardly change, so they are rendered once and only their
uptime and content versions are filled in per request.
"""

import time
import zlib
from dataclasses import dataclass
from typing import Optional

from sim_fleet import CONTENT_ELEMENTS, policy_digest

INVENTORY_COMMAND = "<show><devices><all></all></devices></show>"
HEALTH_COMMAND = ("<show><monitoring><health><device><all></all></device></health>"
                  "</monitoring></show>")

KEYGEN_DENIED = (b"<response status = 'error'><result><msg>Invalid Credential</msg></result>"
                 b"</response>")
KEY_INVALID = (b'<response status="error" code="403"><result><msg>Invalid credentials.</msg>'
               b"</result></response>")
UNKNOWN_COMMAND = (b'<response status="error" code="17"><result><msg>Invalid syntax.</msg>'
                   b"</result></response>")
UNKNOWN_TYPE = (b'<response status="error" code="400"><result><msg>Illegal value for parameter '
                b"&quot;type&quot;.</msg></result></response>")
def error_answer(message):
    """An error answer with the message in msg/line, as Panorama writes it for a command
    that fails."""
    return ('<response status="error" code="13"><msg><line>%s</line></msg></response>'
            % _escape(message)).encode("utf-8", "surrogateescape")


KEYGEN_WITHOUT_KEY = b'<response status="success"><result></result></response>'
HTML_PAGE = (b"<!DOCTYPE html>\n<html><head><title>Panorama</title></head>\n<body>\n"
             b"<h1>Service temporarily unavailable</h1>\n<p>Please log in again.<br>\n"
             b"</body></html>\n")

INVALID_UTF8_HOSTNAME = "fw-\udcff\udcfe-bad"  # encodes to the bytes 0xFF 0xFE
PADDING_UNIT = "<sim-padding>" + "x" * 997 + "</sim-padding>"  # 1024 bytes
_SLOT_MARK = "\x00%s\x00"  # where a per-request text goes in a pre-rendered entry


class Raw(str):
    """Markup that goes into the answer as it is."""


def gzip_bomb(size):
    """A gzip stream of about 1/1000 of `size` bytes that expands to an answer of `size` bytes:
    the envelope of a success answer filled with empty elements nobody reads."""
    packer = zlib.compressobj(6, zlib.DEFLATED, 31)
    head = b'<response status="success"><result><devices>'
    tail = b"</devices></result></response>"
    block = b"<e/>" * (64 * 1024)
    pieces = [packer.compress(head)]
    left = max(0, size - len(head) - len(tail))
    while left > 0:
        piece = block[:min(left, len(block)) // 4 * 4] or b" " * left
        pieces.append(packer.compress(piece))
        left -= len(piece)
    pieces += [packer.compress(tail), packer.flush()]
    return b"".join(pieces)


def keygen_answer(key):
    return ("<response status = 'success'><result><key>%s</key></result></response>"
            % _escape(key)).encode()


def _escape(text):
    if "&" in text or "<" in text or ">" in text or '"' in text:
        text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        text = text.replace('"', "&quot;")
    return text


def render(node, out, depth):
    """Appends the markup of one node, indented for the given depth, to the list out."""
    if isinstance(node, Raw):
        out.append(node)
        return
    name, attributes, value = node
    start = "<" + name
    if attributes:
        start += "".join(' %s="%s"' % (k, _escape(v)) for k, v in attributes.items())
    if isinstance(value, Raw):
        out.append("%s>%s</%s>" % (start, value, name))
    elif isinstance(value, list) and value:
        out.append(start + ">")
        indent = "\n" + "  " * (depth + 1)
        for child in value:
            out.append(indent)
            render(child, out, depth + 1)
        out.append("\n" + "  " * depth + "</" + name + ">")
    elif not value:
        out.append(start + "/>")
    else:
        out.append("%s>%s</%s>" % (start, _escape(value), name))


def _element(name, value, attributes=None):
    return (name, attributes, value)


def inventory_entry(device, uptime, versions):
    """versions: the content versions by element name (Device.content_versions)."""
    d = device
    children = [
        _element("serial", d.serial),
        _element("connected", "yes" if d.connected else "no"),
        _element("unsupported-version", "no"),
        _element("deactivated", "no"),
        _element("hostname", d.hostname),
        _element("ip-address", d.ip_address),
        _element("ipv6-address", "unknown"),
        _element("mac-addr", d.mac_address),
        _element("uptime", uptime),
        _element("family", d.model.family),
        _element("model", d.model.name),
        _element("sw-version", d.sw_version),
        _element("app-version", versions["app-version"]),
        _element("av-version", versions["av-version"]),
        _element("device-dictionary-version", d.dictionary_version),
        _element("wildfire-version", versions["wildfire-version"]),
        _element("threat-version", versions["threat-version"]),
        _element("url-db", "paloaltonetworks"),
        _element("url-filtering-version", versions["url-filtering-version"]),
        _element("logdb-version", d.sw_version.split("-")[0]),
        _element("vpnclient-package-version", ""),
        _element("global-protect-client-package-version", d.gp_version),
        _element("domain", ""),
        _element("slot-count", str(d.model.slots)),
        _element("type", ""),
        _element("tag", d.tag),
        _element("plugin_versions", [
            _element("entry", [_element("pkg-file", "%s-%s" % (name, version),
                                        {"name": "%s-%s" % (name, version)})],
                     {"name": name, "version": version})
            for name, version in d.plugins]),
    ]
    if d.ha_state:
        children.append(_element("ha", [
            _element("state", d.ha_state),
            _element("peer", [_element("serial", d.ha_peer),
                              _element("conn-status", "up" if d.connected else "down")]),
        ]))
    if d.ha_cluster:
        children.append(_element("ha-cluster", [
            _element("state", d.ha_cluster),
            _element("cluster-name", "cl-%s" % d.site),
        ]))
    children += [
        _element("vpn-disable-mode", "no"),
        _element("operational-mode", "normal"),
        _element("certificate-status", "Valid" if d.connected else ""),
        _element("multi-vsys", "yes" if d.vsys_count > 1 else "no"),
        _element("vsys", [
            _element("entry", [
                _element("display-name", "vsys%d" % n),
                _element("shared-policy-status", "In Sync" if d.connected else "Out of Sync"),
                _element("shared-policy-md5sum", policy_digest(d.serial, n)),
                _element("vsys-id", str(n)),
            ], {"name": "vsys%d" % n})
            for n in range(1, d.vsys_count + 1)]),
    ]
    if d.connected:
        children.append(_element("last-masterkey-push-status", "Unknown"))
    return _element("entry", children, {"name": d.serial})


def health_entry(serial, hostname, model, figures, deviating):
    children = [_element("device-id", serial), _element("hostname", hostname),
                _element("model", model)]
    children += [_element(name, text) for name, text in figures.items()]
    children.append(_element("deviating_fields",
                             [_element(name, word) for name, word in deviating.items()]))
    return _element("entry", children)


def _health_template(device):
    """The markup of a health entry with "{}" where its texts go, in health_entry's order."""
    figures, deviating = device.health(0)
    slot = Raw("{}")
    out = []
    render(health_entry(slot, slot, slot, dict.fromkeys(figures, slot),
                        dict.fromkeys(deviating, slot)), out, 1)
    return "".join(out)


@dataclass
class DocumentFaults:
    """Faults that change the text of an inventory or health answer."""

    bad_number: Optional[dict] = None  # {"entry": I, "field": "a/b", "text": T}
    huge: int = 0
    nest: int = 0
    invalid_utf8: bool = False
    billion_laughs: bool = False

    def touched_entries(self):
        touched = set()
        if self.bad_number is not None:
            touched.add(self.bad_number["entry"])
        if self.huge or self.nest or self.invalid_utf8:
            touched.add(0)
        return touched

    def apply(self, index, entry):
        """Changes one entry tree in place."""
        children = entry[2]
        if self.bad_number is not None and self.bad_number["entry"] == index:
            _replace_text(children, self.bad_number["field"].split("/"), self.bad_number["text"])
        if index != 0:
            return
        if self.invalid_utf8:
            _replace_text(children, ["hostname"], Raw(INVALID_UTF8_HOSTNAME))
        if self.nest:
            children.append(Raw("<sim-nest>" * self.nest + "</sim-nest>" * self.nest))
        if self.huge:
            units, rest = divmod(self.huge, len(PADDING_UNIT))
            tail = "<sim-padding>%s</sim-padding>" % ("x" * (rest - 27)) if rest >= 27 else \
                " " * rest
            children.append(Raw(PADDING_UNIT * units + tail))


def _replace_text(children, path, text):
    """Sets the text of the element at path below children, creating it when it is missing."""
    name = path[0]
    for i, child in enumerate(children):
        if not isinstance(child, Raw) and child[0] == name:
            if len(path) == 1:
                children[i] = (name, child[1], text)
            elif isinstance(child[2], list):
                _replace_text(child[2], path[1:], text)
            else:
                children[i] = (name, child[1], [])
                _replace_text(children[i][2], path[1:], text)
            return
    children.append((name, None, text) if len(path) == 1 else (name, None, []))
    if len(path) > 1:
        _replace_text(children[-1][2], path[1:], text)


def _entity_bomb(inner):
    """An answer whose DTD declares entities that expand to about 3 GB of text."""
    lines = ['<?xml version="1.0"?>', "<!DOCTYPE response [", ' <!ENTITY lol0 "lol">']
    for level in range(1, 10):
        lines.append(' <!ENTITY lol%d "%s">' % (level, ("&lol%d;" % (level - 1)) * 10))
    lines.append("]>")
    lines.append('<response status="success"><result>%s</result></response>' % inner)
    return ("\n".join(lines) + "\n").encode()


BOMBS = {
    "keygen": _entity_bomb("<key>&lol9;</key>"),
    "inventory": _entity_bomb('<devices><entry name="%s"><serial>%s</serial><connected>yes'
                              "</connected><hostname>&lol9;</hostname></entry></devices>"
                              % ("007901099999", "007901099999")),
    "health": _entity_bomb("<entry><device-id>007901099999</device-id><hostname>&lol9;"
                           "</hostname><cps>1</cps></entry>"),
}


def _encode(parts):
    return "".join(parts).encode("utf-8", "surrogateescape")


class Answers:
    """Builds the inventory and health answers of one fleet. With a content interval, the
    fleet's content packages get a new release every that many seconds."""

    def __init__(self, fleet, content_interval=0):
        self.fleet = fleet
        self.started = time.time()
        self.content_interval = content_interval
        # Per device its entry as literal pieces around the slots for uptime and versions.
        slots = {name: Raw(_SLOT_MARK % name) for name in ("uptime",) + CONTENT_ELEMENTS}
        self._inventory_parts = []
        for device in fleet.devices:
            out = []
            render(inventory_entry(device, slots["uptime"], slots), out, 2)
            pieces = "".join(out).split("\x00")
            self._inventory_parts.append((device, pieces))
        self._health_devices = fleet.health_devices()
        self._health_template = _health_template(self._health_devices[0]) \
            if self._health_devices else ""

    def content_releases(self, now):
        """Content releases of the fleet since the simulator started."""
        if not self.content_interval:
            return 0
        return int(max(0.0, now - self.started) // self.content_interval)

    def inventory(self, now, faults=DocumentFaults()):
        if faults.billion_laughs:
            return BOMBS["inventory"]
        elapsed = now - self.started
        releases = self.content_releases(now)
        touched = faults.touched_entries()
        out = ['<response status="success"><result>\n  <devices>']
        for index, (device, pieces) in enumerate(self._inventory_parts):
            out.append("\n    ")
            texts = device.content_versions(releases)
            texts["uptime"] = device.uptime(elapsed)
            if index in touched:
                entry = inventory_entry(device, texts["uptime"], texts)
                faults.apply(index, entry)
                render(entry, out, 2)
            else:
                # Literal pieces at even positions, slot names at odd ones.
                out += (piece if i % 2 == 0 else _escape(texts[piece])
                        for i, piece in enumerate(pieces))
        out.append("\n  </devices>\n</result></response>\n")
        return _encode(out)

    def health(self, now, faults=DocumentFaults()):
        if faults.billion_laughs:
            return BOMBS["health"]
        touched = faults.touched_entries()
        out = ['<response status="success"><result>']
        for index, device in enumerate(self._health_devices):
            figures, deviating = device.health(now)
            out.append("\n  ")
            if index in touched:
                entry = health_entry(device.serial, device.hostname, device.model.name, figures,
                                     deviating)
                faults.apply(index, entry)
                render(entry, out, 1)
            else:
                out.append(self._health_template.format(
                    device.serial, device.hostname, device.model.name, *figures.values(),
                    *deviating.values()))
        out.append("\n</result></response>\n")
        return _encode(out)
