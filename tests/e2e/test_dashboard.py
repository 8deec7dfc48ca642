"""The dashboard in a real headless Chromium against the running server.

The page is opened from disk and from another web origin; figures, the chart, the
transfer and block tables and the explorer are read back from the page (its DOM and the
state its script keeps).
"""
import functools
import http.server
import json
import os
import pathlib
import shutil
import threading
import time
import urllib.parse

import pytest

from conftest import HOST, PORT, ROOT, SERVER, H1Client, rpc, rpc_result
from instance import Instance

DASHBOARD = ROOT / "examples" / "dashboard"
SERVER_URL = f"http://{HOST}:{PORT}"
GENESIS = "qvenx1genesis" + "0" * 32
CHROMIUM_FLAGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-proxy-server",
    "--window-size=1280,1000",
]
# The page keeps this many transfers in its table.
TABLE_ROWS = 25


def screenshot_path():
    """The build folder of the server under test (build/ or build-asan/)."""
    return SERVER.resolve().parent / "dashboard.png"


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    # Missing packages are a broken set-up (`make deps` installs them), not a reason to skip.
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service

    chromium = shutil.which("chromium")
    driver_path = shutil.which("chromedriver")
    assert chromium and driver_path, "chromium and chromium-driver are not installed: run `make deps`"

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in CHROMIUM_FLAGS:
        options.add_argument(flag)
    options.add_argument(f"--user-data-dir={tmp_path_factory.mktemp('chromium-profile')}")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        driver = webdriver.Chrome(service=Service(driver_path), options=options)
    except WebDriverException as error:
        # In CI a browser that cannot start is a broken machine, not a reason to skip.
        if os.environ.get("CI") == "true":
            pytest.fail(f"chromium cannot start: {error.msg}")
        pytest.skip(f"chromium cannot start here: {error.msg}")
    driver.set_script_timeout(10)
    yield driver
    driver.quit()


class OtherOrigin:
    """The dashboard folder served over HTTP on another port: a cross-origin page."""

    def __init__(self):
        handler = functools.partial(QuietHandler, directory=str(DASHBOARD))
        self.httpd = http.server.ThreadingHTTPServer((HOST, 0), handler)
        self.url = f"http://{HOST}:{self.httpd.server_address[1]}/index.html"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture(params=["file", "http"])
def page_url(request):
    if request.param == "file":
        yield DASHBOARD.resolve().joinpath("index.html").as_uri()
        return
    origin = OtherOrigin()
    yield origin.url
    origin.close()


def wait_for(driver, script, timeout=15, message=""):
    """Polls a JavaScript expression until it is truthy; returns its value."""
    deadline = time.monotonic() + timeout
    while True:
        value = driver.execute_script("return " + script)
        if value:
            return value
        assert time.monotonic() < deadline, f"timed out waiting for {script!r} {message}"
        time.sleep(0.1)


def severe_log_entries(driver):
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def open_dashboard(driver, url):
    driver.get(url)
    wait_for(driver, "window.quivenDashboard && window.quivenDashboard.state.wsState === 'live'")
    wait_for(driver, "window.quivenDashboard.state.reachable === true")


def send_transfers(count):
    """Sends `count` transfers from the genesis account over HTTP; returns their signatures in order."""
    client = H1Client()
    try:
        signatures = []
        for i in range(count):
            body = json.loads(rpc(client, "sendTransaction", [GENESIS, f"dash-{os.urandom(6).hex()}", 1000 + i]))
            signatures.append(body["result"])
        return signatures
    finally:
        client.close()


def get_json(path):
    client = H1Client()
    try:
        r = client.request("GET", path)
        assert r.status == 200
        return r.json()
    finally:
        client.close()


def shown_figures(driver):
    return driver.execute_script(
        "const t = id => document.getElementById(id).textContent;"
        "return {slot: t('slot'), tx: t('total-transactions'), accounts: t('accounts'),"
        " uptime: t('uptime'), tps: t('tps'), reach: t('reachability'), ws: t('ws-state')};"
    )


def as_int(text):
    return int(text.replace(",", ""))


def uptime_seconds(text):
    days, _, hms = text.rpartition("d ")
    h, m, s = (int(p) for p in hms.split(":"))
    return (int(days) if days else 0) * 86400 + h * 3600 + m * 60 + s


def test_page_shows_live_figures_transfers_and_chart(server, browser, page_url):
    open_dashboard(browser, page_url)
    assert severe_log_entries(browser) == []

    # Bursts of different sizes a second apart, so the chart has a shape to show.
    signatures = []
    for burst in (4, 9, 2, 12, 3):
        signatures += send_transfers(burst)
        time.sleep(1.0)
    total = len(signatures)

    wait_for(browser, f"window.quivenDashboard.state.notifications === {total}", message="(notifications)")

    rows = browser.execute_script(
        "return Array.from(document.querySelectorAll('#transfers tbody tr'))"
        ".map(r => [r.dataset.signature, ...Array.from(r.cells).map(c => c.textContent)])"
    )
    newest_first = list(reversed(signatures))[:TABLE_ROWS]
    assert [r[0] for r in rows] == newest_first
    for full, _time, shown, slot, status in rows:
        assert len(shown) < len(full) and shown[:4] == full[:4] and shown[-4:] == full[-4:]
        assert (slot, status) == ("0", "Confirmed")

    # Every notified transfer is counted in the chart, in the seconds it arrived.
    points = wait_for(browser, f"(p => p[1].reduce((a, b) => a + b, 0) === {total} && p)(window.quivenDashboard.chartData())")
    # Bursts are a second apart, so none share a second, and the largest (12) lands in at most two.
    assert max(points[1]) >= 6, points
    assert sum(1 for y in points[1] if y) >= 4, points
    assert points[0] == list(range(points[0][0], points[0][0] + len(points[0]))), "one point per second"

    # The counters follow /status within a refresh or two.
    status = get_json("/status")
    wait_for(browser, f"document.getElementById('total-transactions').textContent.replace(/,/g, '') === '{status['total_transactions']}'")
    shown = shown_figures(browser)
    status = get_json("/status")
    metrics = get_json("/metrics")
    assert as_int(shown["tx"]) == status["total_transactions"]
    assert as_int(shown["accounts"]) == status["total_accounts"]
    assert as_int(shown["slot"]) == status["slot"]
    assert abs(uptime_seconds(shown["uptime"]) - metrics["uptime_seconds"]) <= 2
    shown_tps = float(shown["tps"])
    assert shown_tps == pytest.approx(status["total_transactions"] / max(1, uptime_seconds(shown["uptime"])), abs=0.01)
    assert shown["reach"] == "reachable"
    assert shown["ws"] == "WebSocket: live"

    browser.save_screenshot(str(screenshot_path()))
    assert severe_log_entries(browser) == []


def test_table_keeps_only_the_latest_transfers(server, browser):
    open_dashboard(browser, DASHBOARD.resolve().joinpath("index.html").as_uri())
    signatures = send_transfers(TABLE_ROWS + 7)
    wait_for(browser, f"window.quivenDashboard.state.notifications === {len(signatures)}")
    shown = browser.execute_script(
        "return Array.from(document.querySelectorAll('#transfers tbody tr')).map(r => r.dataset.signature)"
    )
    assert shown == list(reversed(signatures))[:TABLE_ROWS]


def test_server_outage_is_shown_and_the_websocket_reconnects(server, browser):
    open_dashboard(browser, DASHBOARD.resolve().joinpath("index.html").as_uri())
    connects = browser.execute_script("return window.quivenDashboard.state.wsConnects")
    browser.get_log("browser")

    server.stop()
    try:
        wait_for(browser, "window.quivenDashboard.state.reachable === false")
        wait_for(browser, "window.quivenDashboard.state.wsState === 'reconnecting'")
        shown = shown_figures(browser)
        assert shown["reach"] == "unreachable"
        assert shown["ws"].startswith("WebSocket: reconnecting")
    finally:
        server.start()

    wait_for(browser, "window.quivenDashboard.state.reachable === true", timeout=20)
    wait_for(browser, f"window.quivenDashboard.state.wsConnects > {connects} && window.quivenDashboard.state.wsState === 'live'", timeout=20)
    signatures = send_transfers(3)
    wait_for(browser, "window.quivenDashboard.state.transfers.length > 0 && "
             f"window.quivenDashboard.state.transfers[0].signature === {json.dumps(signatures[-1])}")
    # A fresh server restarts its counters, and the page follows.
    wait_for(browser, "document.getElementById('total-transactions').textContent === '3'")
    # While the server was down the browser logged failed connections; nothing else may be an error.
    errors = [e["message"] for e in severe_log_entries(browser)]
    assert all("ERR_CONNECTION_REFUSED" in m or "WebSocket connection" in m for m in errors), errors


def test_address_typed_into_the_form_is_the_one_watched(server, browser):
    from selenium.webdriver.common.by import By

    open_dashboard(browser, DASHBOARD.resolve().joinpath("index.html").as_uri())

    def connect_to(address):
        field = browser.find_element(By.ID, "server")
        field.clear()
        field.send_keys(address)
        browser.find_element(By.CSS_SELECTOR, "#server-form button").click()

    connect_to(f"http://{HOST}:1")  # nothing listens there
    wait_for(browser, "window.quivenDashboard.state.reachable === false")
    assert browser.execute_script("return window.quivenDashboard.state.wsState") != "live"
    assert browser.find_element(By.ID, "total-transactions").text == "–"

    connect_to(SERVER_URL + "/")
    wait_for(browser, "window.quivenDashboard.state.reachable === true && window.quivenDashboard.state.wsState === 'live'")
    assert browser.execute_script("return window.quivenDashboard.state.server") == SERVER_URL
    signature = send_transfers(1)[0]
    wait_for(browser, f"window.quivenDashboard.state.transfers.length === 1 && "
             f"window.quivenDashboard.state.transfers[0].signature === {json.dumps(signature)}")


@pytest.fixture
def dev_server(tmp_path):
    """A server of its own with --dev, on a free port: blocks are sealed on demand."""
    instance = Instance(tmp_path, ["--port", "0", "--bind", HOST, "--dev"], name="explorer").wait_ready()
    client = instance.client()
    instance.call = lambda method, *params: rpc_result(client, method, list(params))
    instance.url = f"http://{HOST}:{instance.port}"
    yield instance
    client.close()
    instance.stop()


def watching(page_url, server_url):
    return page_url + "?" + urllib.parse.urlencode({"server": server_url})


def search(driver, text):
    from selenium.webdriver.common.by import By

    searches = driver.execute_script("return window.quivenDashboard.state.explorer.searches")
    field = driver.find_element(By.ID, "search")
    field.clear()
    field.send_keys(text)
    driver.find_element(By.CSS_SELECTOR, "#search-form button").click()
    return shown_result(driver, searches)


def shown_result(driver, searches_before):
    """The explorer's answer once the search after `searches_before` has finished."""
    wait_for(driver, f"window.quivenDashboard.state.explorer.searches > {searches_before} && "
             "!window.quivenDashboard.state.explorer.busy")
    return driver.execute_script(
        "const box = document.getElementById('explorer-result');"
        "const fields = {};"
        "for (const dd of box.querySelectorAll('dd[data-field]')) fields[dd.dataset.field] = dd.textContent;"
        "return {kind: box.dataset.kind, heading: (box.querySelector('h3') || box).textContent, fields,"
        " links: Array.from(box.querySelectorAll('a[data-query]')).map(a => a.dataset.query),"
        " tokens: Array.from(box.querySelectorAll('#token-accounts tbody tr')).map("
        "   r => [r.dataset.account, ...Array.from(r.cells).map(c => c.textContent)])};"
    )


def shown_blocks(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#blocks tbody tr'))"
        ".map(r => [r.dataset.slot, r.cells[1].textContent, Number(r.cells[2].textContent)])"
    )


def test_explorer_finds_an_address_a_transfer_and_a_block(dev_server, browser, page_url):
    from selenium.webdriver.common.by import By

    call = dev_server.call
    alice, bob = fresh_address_pair()
    mint = call("createToken", {"name": "Duraza", "symbol": "DUR", "decimals": 6, "supply": 10**12, "authority": GENESIS})["mint_address"]
    token_account = call("dev_setTokenBalance", alice, mint, 1_500_000)

    browser.get_log("browser")  # what earlier pages logged (a server on port 1 refused) is theirs
    browser.get(watching(page_url, dev_server.url))
    wait_for(browser, "window.quivenDashboard && window.quivenDashboard.state.wsState === 'live'")
    assert browser.find_element(By.ID, "blocks-panel").get_attribute("hidden") is not None, "no blocks yet, no list"

    # Bursts of transfers, each sealed into a block of its own, a second apart for the chart.
    signature = call("sendTransaction", GENESIS, alice, 2_500_000_000)
    counts = []
    for burst in (3, 7, 2, 5):
        for i in range(burst):
            call("sendTransaction", GENESIS, bob, 1000 + i)
        counts.append(burst + (1 if not counts else 0))
        call("dev_advanceSlots", 1)
        time.sleep(1.0)
    wait_for(browser, f"window.quivenDashboard.state.blocksNotified === {len(counts)}")
    wait_for(browser, f"document.querySelectorAll('#blocks tbody tr').length === {len(counts)}")
    assert shown_blocks(browser) == [
        [str(slot), call("getBlock", slot)["blockhash"], count] for slot, count in reversed(list(enumerate(counts)))
    ]

    found = search(browser, alice)
    assert found["kind"] == "address"
    assert found["fields"]["balance"] == "2.5 QUIVEN (2,500,000,000 lamports)"
    assert found["tokens"] == [[token_account, "DUR (Duraza)", "1.5", shorten(mint), shorten(token_account)]]

    # Beyond 2^53, digits a JSON.parse would round away.
    genesis_lamports = call("getBalance", GENESIS)["value"]
    assert genesis_lamports > 2**53 and genesis_lamports % 1000 != 0
    found = search(browser, GENESIS)
    assert found["fields"]["balance"].endswith(f"({genesis_lamports:,} lamports)")
    assert found["tokens"] == []

    found = search(browser, signature)
    assert found["kind"] == "transfer"
    assert {k: found["fields"][k] for k in ("signature", "from", "to", "fee", "slot", "status")} == {
        "signature": signature, "from": GENESIS, "to": alice, "fee": "4,750 lamports", "slot": "0", "status": "Ok",
    }

    found = search(browser, "0")
    assert found["kind"] == "block"
    block = call("getBlock", 0)
    assert found["fields"]["blockhash"] == block["blockhash"]
    assert found["links"][1:] == block["transactions"] and signature in block["transactions"]

    # Every address, signature and slot shown links to its own look-up.
    searches = browser.execute_script("return window.quivenDashboard.state.explorer.searches")
    browser.find_element(By.CSS_SELECTOR, f"#explorer-result a[data-query='{signature}']").click()
    assert shown_result(browser, searches)["kind"] == "transfer"
    searches += 1
    browser.find_element(By.CSS_SELECTOR, "#explorer-result dd[data-field='to'] a").click()
    assert shown_result(browser, searches)["fields"]["address"] == alice

    found = search(browser, "99999999999999999999")
    assert found["kind"] == "error" and "Invalid slot" in found["heading"]
    found = search(browser, str(len(counts)))
    assert found["kind"] == "no-block"

    # The picture in docs/: the chart, the transfers, the blocks and an address looked up.
    search(browser, alice)
    browser.set_window_size(1280, 1900)
    try:
        browser.save_screenshot(str(explorer_screenshot_path()))
    finally:
        browser.set_window_size(1280, 1000)
    assert severe_log_entries(browser) == []


def test_blocks_sealed_before_the_page_opened_are_listed_and_a_revert_rewrites_the_list(dev_server, browser):
    call = dev_server.call
    call("sendTransaction", GENESIS, "before-the-page", 1)
    call("dev_advanceSlots", 20)
    browser.get(watching(DASHBOARD.resolve().joinpath("index.html").as_uri(), dev_server.url))
    wait_for(browser, "window.quivenDashboard && window.quivenDashboard.state.wsState === 'live'")
    wait_for(browser, "document.querySelectorAll('#blocks tbody tr').length === 15")
    assert [row[0] for row in shown_blocks(browser)] == [str(s) for s in range(19, 4, -1)]

    snapshot = call("dev_snapshot")
    call("dev_advanceSlots", 3)
    wait_for(browser, "window.quivenDashboard.state.blocks[0].slot === '22'")
    call("dev_revert", snapshot)
    call("dev_advanceSlots", 1)
    # Slot 20 is sealed again after the revert; 21 and 22 are no longer the ledger's.
    wait_for(browser, "window.quivenDashboard.state.blocksNotified === 4")
    wait_for(browser, "document.querySelector('#blocks tbody tr').dataset.slot === '20'")
    assert [row[0] for row in shown_blocks(browser)][:3] == ["20", "19", "18"]


def fresh_address_pair():
    tag = os.urandom(4).hex()
    return f"alice-{tag}", f"bob-{tag}"


def shorten(text):
    return text if len(text) <= 16 else f"{text[:8]}…{text[-8:]}"


def explorer_screenshot_path():
    return SERVER.resolve().parent / "dashboard.png"
