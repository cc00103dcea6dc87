"""A simulated fleet of managed firewalls.

Device attributes (serial, host name, model, versions, HA pairing, ...) are derived from the
seed and the device's index only, so the same seed always yields the same fleet, and a larger
fleet starts with the devices of a smaller one. Health figures drift smoothly with time: each
figure is a sum of slow sine waves with per-device periods and phases, so consecutive scrapes
see small changes and no state has to be kept between requests.
"""

import datetime
import hashlib
import math
import random
from dataclasses import dataclass, field


@dataclass(frozen=True)
class Model:
    name: str
    family: str
    weight: int  # share of the fleet
    fans: int
    power_supplies: int
    ports: int
    slots: int
    max_vsys: int
    throughput_kbps: float  # typical busy-hour figures
    sessions: float
    cps: float


MODELS = (
    Model("PA-220", "220", 14, 0, 1, 8, 1, 1, 250_000, 12_000, 6),
    Model("PA-440", "400", 12, 0, 1, 8, 1, 1, 600_000, 30_000, 25),
    Model("PA-460", "400", 6, 0, 1, 8, 1, 1, 900_000, 45_000, 40),
    Model("PA-850", "800", 14, 2, 2, 12, 1, 1, 1_200_000, 80_000, 120),
    Model("PA-3220", "3200", 10, 4, 2, 16, 1, 3, 3_000_000, 400_000, 900),
    Model("PA-3410", "3400", 6, 4, 2, 20, 1, 3, 4_500_000, 600_000, 1_500),
    Model("PA-5220", "5200", 6, 5, 2, 28, 1, 5, 9_000_000, 2_000_000, 6_000),
    Model("PA-VM", "vm", 20, 0, 0, 4, 1, 1, 800_000, 50_000, 60),
)
_MODEL_WEIGHTS = [m.weight for m in MODELS]

SW_VERSIONS = ("10.1.9-h1", "10.1.10-h2", "10.1.11", "10.2.4-h4", "10.2.7", "10.2.9-h1",
               "11.0.2-h3", "11.0.3", "11.0.4-h1")
SITES = ("ams", "ber", "cdg", "chi", "fra", "lon", "mad", "nyc", "sfo", "sin", "syd", "tok")
TAGS = ("", "", "branch", "datacenter", "lab", "retail")
PLUGINS = (("dlp", "1.0.4"), ("vm_series", "3.0.6"), ("sd_wan", "3.1.2"), ("ztp", "1.0.1"))

# Content versions: most of a fleet runs the newest release, a few devices lag behind.
APP_VERSIONS = ("8795-8489", "8797-8498", "8799-8509")
AV_VERSIONS = ("4701-5217", "4702-5218", "4703-5219")
WILDFIRE_VERSIONS = ("849107-853075", "849212-853180", "849330-853298")
DICTIONARY_VERSIONS = ("97-430", "98-437", "99-441")
URL_VERSIONS = ("20240110.20218", "20240117.20230", "20240124.20242")
GP_VERSIONS = ("", "6.0.7", "6.1.3", "6.2.1")

SERIAL_PREFIX = "0079010"
UNMANAGED_SERIAL_PREFIX = "0079019"  # devices that only appear in the health answer

# Periods of the health waves, in seconds: the slow one shapes the level, the fast one adds
# visible movement between scrapes a few seconds apart.
_SLOW_PERIODS = (900.0, 3600.0)
_FAST_PERIODS = (45.0, 240.0)
HEALTH_FIGURES = ("throughput", "cps", "sessions", "dp-cpu", "mp-cpu", "mp-mem", "logging-rate")


def _pick_recent(rng, versions):
    """Mostly the newest version, sometimes one of the older ones."""
    return versions[-1] if rng.random() < 0.8 else rng.choice(versions[:-1])


# The inventory elements of the content packages that advance while the simulator runs.
CONTENT_ELEMENTS = ("app-version", "threat-version", "av-version", "wildfire-version",
                    "url-filtering-version")


def advance_version(text, steps):
    """A content version `steps` releases later: "8799-8509" -> "8801-8511"; a URL filtering
    version "20240124.20242" moves its date by a day per release."""
    if not text or not steps:
        return text
    if "." in text:
        day, build = text.split(".")
        date = datetime.date(int(day[:4]), int(day[4:6]), int(day[6:])) + \
            datetime.timedelta(days=steps)
        return "%s.%d" % (date.strftime("%Y%m%d"), int(build) + steps)
    release, build = text.split("-")
    return "%d-%d" % (int(release) + steps, int(build) + steps)


def format_uptime(seconds):
    """Uptime as Panorama writes it, e.g. "12 days, 3:04:05"."""
    return str(datetime.timedelta(seconds=int(seconds)))


def format_figure(value):
    """A figure with at most one decimal, and none when it is whole (e.g. "12.5", "3")."""
    text = "%.1f" % value
    return text[:-2] if text.endswith(".0") else text


@dataclass
class Wave:
    """A figure's shape over time: level in [0, 1] from two sines with their own periods."""

    slow_omega: float
    slow_phase: float
    fast_omega: float
    fast_phase: float

    @staticmethod
    def random(rng):
        slow_low, slow_high = _SLOW_PERIODS
        fast_low, fast_high = _FAST_PERIODS
        r = rng.random
        return Wave(2 * math.pi / (slow_low + (slow_high - slow_low) * r()), 2 * math.pi * r(),
                    2 * math.pi / (fast_low + (fast_high - fast_low) * r()), 2 * math.pi * r())

    def level(self, t):
        return 0.5 + 0.35 * math.sin(self.slow_omega * t + self.slow_phase) + \
            0.15 * math.sin(self.fast_omega * t + self.fast_phase)


@dataclass
class Device:
    index: int
    serial: str
    hostname: str
    site: str
    model: Model
    connected: bool
    sw_version: str
    app_version: str
    av_version: str
    wildfire_version: str
    dictionary_version: str
    url_version: str
    gp_version: str
    ip_address: str
    mac_address: str
    uptime_at_start: int
    tag: str
    plugins: tuple
    vsys_count: int
    in_health: bool = True
    ha_state: str = ""
    ha_peer: str = ""
    ha_cluster: str = ""
    load: float = 1.0  # how busy the device is compared with its model's typical figures
    fans_failed: int = 0
    content_stuck: bool = False  # its content updates fail, so it falls behind the fleet
    waves: dict = field(default_factory=dict)

    def uptime(self, elapsed):
        return format_uptime(self.uptime_at_start + elapsed) if self.connected else ""

    def content_versions(self, releases):
        """The content versions, by inventory element, after `releases` content releases of
        the fleet; a disconnected or stuck device installs none of them. The threat content
        ships in the same package as the applications, so it has the same version."""
        steps = 0 if self.content_stuck or not self.connected else releases
        app = advance_version(self.app_version, steps)
        return {"app-version": app, "threat-version": app,
                "av-version": advance_version(self.av_version, steps),
                "wildfire-version": advance_version(self.wildfire_version, steps),
                "url-filtering-version": advance_version(self.url_version, steps)}

    def health(self, t):
        """The device's health figures at time t, as texts in answer order, and the words of
        its deviating fields."""
        m = self.model
        lv = {name: min(1.0, max(0.0, w.level(t))) for name, w in self.waves.items()}
        busy = self.load
        cps = m.cps * busy * (0.05 + 0.95 * lv["cps"])
        figures = {
            "throughput": "%d" % (m.throughput_kbps * busy * (0.02 + 0.98 * lv["throughput"])),
            "cps": format_figure(cps),
            "sessions": "%d" % (m.sessions * busy * (0.1 + 0.9 * lv["sessions"])),
            "dp-cpu": format_figure(min(100.0, 1 + 90 * busy * lv["dp-cpu"])),
            "mp-cpu": format_figure(2 + 40 * lv["mp-cpu"]),
            "mp-mem": format_figure(35 + 50 * lv["mp-mem"]),
            "logging-rate": format_figure(cps * (0.5 + lv["logging-rate"])),
            "fan-up": str(m.fans - self.fans_failed),
            "fan-total": str(m.fans),
            "power-up": str(m.power_supplies),
            "power-total": str(m.power_supplies),
            "port-up": str(max(1, m.ports - int(m.ports * 0.6 * lv["ports"]))),
            "port-total": str(m.ports),
        }
        deviating = {name: ("high" if lv[name] > 0.9 else "normal")
                     for name in ("cps", "sessions", "dp-cpu", "mp-mem", "logging-rate")}
        return figures, deviating


class Fleet:
    """All devices of the simulated Panorama, plus the ids of a few devices that report
    health without being in the inventory."""

    def __init__(self, count, seed):
        self.seed = seed
        width = max(5, len(str(count)))
        site_counters = {}
        self.devices = []
        for index in range(1, count + 1):
            rng = random.Random("%s:device:%d" % (seed, index))
            site = rng.choice(SITES)
            site_counters[site] = site_counters.get(site, 0) + 1
            self.devices.append(self._make_device(rng, index, width, site, site_counters[site]))
        self._pair_ha()
        self._pick_health_gaps()

    def _make_device(self, rng, index, width, site, site_number):
        model = rng.choices(MODELS, weights=_MODEL_WEIGHTS)[0]
        site_octet = SITES.index(site) + 10
        device = Device(
            index=index,
            serial=SERIAL_PREFIX + str(index).zfill(width),
            hostname="fw-%s-%d" % (site, site_number),
            site=site,
            model=model,
            connected=rng.random() >= 0.1,
            sw_version=rng.choice(SW_VERSIONS),
            app_version=_pick_recent(rng, APP_VERSIONS),
            av_version=_pick_recent(rng, AV_VERSIONS),
            wildfire_version=_pick_recent(rng, WILDFIRE_VERSIONS),
            dictionary_version=_pick_recent(rng, DICTIONARY_VERSIONS),
            url_version=_pick_recent(rng, URL_VERSIONS),
            gp_version=rng.choice(GP_VERSIONS),
            ip_address="10.%d.%d.%d" % (site_octet, site_number // 250, site_number % 250 + 1),
            mac_address="00:1b:17:%02x:%02x:%02x" % (index >> 16 & 255, index >> 8 & 255,
                                                     index & 255),
            uptime_at_start=rng.randint(600, 400 * 86400),
            tag=rng.choice(TAGS),
            plugins=tuple(rng.sample(PLUGINS, rng.randint(0, 2))),
            vsys_count=rng.randint(1, model.max_vsys),
            load=min(1.5, rng.lognormvariate(-0.5, 0.6)),
            fans_failed=1 if model.fans and rng.random() < 0.03 else 0,
        )
        device.waves = {name: Wave.random(rng) for name in HEALTH_FIGURES + ("ports",)}
        # A generator of its own, so that the rest of the fleet stays as it was.
        device.content_stuck = random.Random("%s:content:%d" % (self.seed, index)).random() < 0.05
        return device

    def _pair_ha(self):
        """Neighbouring devices form HA pairs (about 30% of the fleet); a few pairs also
        belong to an HA cluster."""
        for first, second in zip(self.devices[0::2], self.devices[1::2]):
            rng = random.Random("%s:ha:%d" % (self.seed, first.index))
            if rng.random() >= 0.3:
                continue
            first.ha_state, second.ha_state = rng.choice((("active", "passive"),
                                                          ("passive", "active")))
            first.ha_peer, second.ha_peer = second.serial, first.serial
            second.model = first.model  # HA peers are always the same model
            second.vsys_count = min(second.vsys_count, first.model.max_vsys)
            second.fans_failed = min(second.fans_failed, first.model.fans)
            if rng.random() < 0.2:
                first.ha_cluster = second.ha_cluster = "cluster-active"

    def _pick_health_gaps(self):
        """About 2% of the connected devices are missing from the health answer; the
        disconnected ones never appear in it."""
        for device in self.devices:
            rng = random.Random("%s:gap:%d" % (self.seed, device.index))
            device.in_health = device.connected and rng.random() >= 0.02
        rng = random.Random("%s:unmanaged" % self.seed)
        count = 2 + len(self.devices) // 1000
        self.unmanaged = []
        for number in range(1, count + 1):
            model = rng.choices(MODELS, weights=_MODEL_WEIGHTS)[0]
            device = Device(
                index=-number, serial=UNMANAGED_SERIAL_PREFIX + str(number).zfill(5),
                hostname="fw-retired-%d" % number, site="retired", model=model, connected=True,
                sw_version="", app_version="", av_version="", wildfire_version="",
                dictionary_version="", url_version="", gp_version="", ip_address="",
                mac_address="", uptime_at_start=0, tag="", plugins=(), vsys_count=1,
                load=0.3)
            device.waves = {name: Wave.random(rng) for name in HEALTH_FIGURES + ("ports",)}
            # Spread them through the answer, but never first: tests aim faults at entry 0.
            position = rng.randint(min(1, len(self.devices)), len(self.devices))
            self.unmanaged.append((position, device))

    def health_devices(self):
        """Devices of the health answer, in answer order."""
        extra = {}
        for position, device in self.unmanaged:
            extra.setdefault(position, []).append(device)
        ordered = []
        for position in range(len(self.devices) + 1):
            ordered.extend(extra.get(position, ()))
            if position < len(self.devices) and self.devices[position].in_health:
                ordered.append(self.devices[position])
        return ordered


def policy_digest(serial, vsys):
    return hashlib.md5(("%s/%s" % (serial, vsys)).encode()).hexdigest()
