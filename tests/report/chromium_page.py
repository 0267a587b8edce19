"""Opening a page in headless Chromium as a user would, for the page tests.

Chromium runs with --remote-debugging-pipe: the DevTools protocol goes over
two inherited descriptors (3: commands to the browser, 4: its replies), as
NUL-terminated JSON messages, so no port, no network and nothing beyond the
distribution's chromium and the standard library is needed.

    with Browser() as browser:
        page = browser.open("/tmp/report.html", screenshot="/tmp/report.png")
        page.errors        # console errors, uncaught exceptions, failed loads
        page.requests      # every URL the page asked for beyond itself
        page.evaluate("document.title")
"""

import base64
import json
import os
import select
import shutil
import subprocess
import tempfile
import time


class BrowserError(RuntimeError):
    pass


def chromium_path():
    configured = os.environ.get("KORVANE_CHROMIUM")
    if configured and os.path.isfile(configured):
        return configured
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-extensions", "--disable-default-apps", "--hide-scrollbars",
         "--mute-audio", "--remote-debugging-pipe"]


class Page:
    def __init__(self, browser, session):
        self._browser = browser
        self.session = session
        self.errors = []  # plain strings
        self.requests = []  # URLs other than the page's own

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page (JSON-able)."""
        reply = self._browser.call("Runtime.evaluate", {"expression": expression,
                                                        "returnByValue": True}, self.session)
        if "exceptionDetails" in reply:
            raise BrowserError("evaluation failed: %s" % reply["exceptionDetails"])
        return reply["result"].get("value")


class Browser:
    def __init__(self, chromium=None, timeout=120.0, width=1200):
        self.timeout = timeout
        self.width = width
        binary = chromium or chromium_path()
        if not binary:
            raise BrowserError("chromium not found (scripts/install-deps installs it)")
        self._profile = tempfile.mkdtemp(prefix="korvane-chromium-")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        def wire():  # in the child: the protocol descriptors at 3 and 4
            # Out of the way first: either pipe end may itself be 3 or 4.
            r = os.dup(to_browser_r)
            w = os.dup(from_browser_w)
            os.dup2(r, 3)
            os.dup2(w, 4)
            os.set_inheritable(3, True)
            os.set_inheritable(4, True)

        self._proc = subprocess.Popen(
            [binary, *FLAGS, "--user-data-dir=" + self._profile, "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            preexec_fn=wire, close_fds=False)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buffer = b""
        self._next_id = 0
        self._events = []

    # ---- the protocol ----

    def _send(self, message):
        data = json.dumps(message).encode() + b"\0"
        while data:
            n = os.write(self._to_browser, data)
            data = data[n:]

    def _receive(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError("chromium did not answer in %.0f s" % self.timeout)
            ready, _, _ = select.select([self._from_browser], [], [], left)
            if not ready:
                continue
            chunk = os.read(self._from_browser, 1 << 20)
            if not chunk:
                raise BrowserError("chromium exited: %s" % self._stderr_tail())
            self._buffer += chunk
        raw, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(raw)

    def call(self, method, params=None, session=None):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self._send(message)
        deadline = time.monotonic() + self.timeout
        while True:
            reply = self._receive(deadline)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise BrowserError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            self._events.append(reply)

    def _wait_event(self, method, session, deadline):
        while True:
            for i, event in enumerate(self._events):
                if event.get("method") == method and event.get("sessionId") == session:
                    return self._events.pop(i)
            self._events.append(self._receive(deadline))

    def _stderr_tail(self):
        try:
            self._proc.wait(timeout=5)
            return self._proc.stderr.read().decode(errors="replace")[-2000:]
        except Exception:
            return "(no output)"

    # ---- pages ----

    def open(self, path, screenshot=None, width=None):
        """Loads a local file, waits for it to load, and collects what went
        wrong. screenshot: a PNG of the whole page is written there. width:
        the window's width in CSS pixels (default: the browser's)."""
        width = width or self.width
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target,
                                                      "flatten": True})["sessionId"]
        page = Page(self, session)
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.call(domain + ".enable", {}, session)
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": 900, "deviceScaleFactor": 1, "mobile": False},
                  session)
        url = "file://" + os.path.abspath(path)
        self.call("Page.navigate", {"url": url}, session)
        deadline = time.monotonic() + self.timeout
        self._wait_event("Page.loadEventFired", session, deadline)
        # Whatever the page reported while loading, and a last round trip so
        # that late console messages are in.
        self.call("Runtime.evaluate", {"expression": "1"}, session)
        self._collect(page, url)
        if screenshot:
            metrics = self.call("Page.getLayoutMetrics", {}, session)
            size = metrics.get("cssContentSize") or metrics["contentSize"]
            height = int(min(max(size["height"], 1), 16000))
            self.call("Emulation.setDeviceMetricsOverride",
                      {"width": width, "height": height, "deviceScaleFactor": 1,
                       "mobile": False}, session)
            shot = self.call("Page.captureScreenshot", {"format": "png"}, session)
            with open(screenshot, "wb") as out:
                out.write(base64.b64decode(shot["data"]))
        self._collect(page, url)
        return page

    def _collect(self, page, url):
        keep = []
        for event in self._events:
            if event.get("sessionId") != page.session:
                keep.append(event)
                continue
            method, params = event.get("method"), event.get("params", {})
            if method == "Runtime.exceptionThrown":
                details = params.get("exceptionDetails", {})
                text = details.get("exception", {}).get("description") or details.get("text")
                page.errors.append("exception: %s" % text)
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error",
                                                                                 "assert"):
                args = " ".join(str(a.get("value", a.get("description", "")))
                                for a in params.get("args", []))
                page.errors.append("console.%s: %s" % (params["type"], args))
            elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
                entry = params["entry"]
                page.errors.append("%s: %s %s" % (entry.get("source"), entry.get("text"),
                                                  entry.get("url", "")))
            elif method == "Network.requestWillBeSent":
                requested = params.get("request", {}).get("url", "")
                if requested != url and not requested.startswith("data:"):
                    page.requests.append(requested)
        self._events = keep

    def close(self):
        if self._proc.poll() is None:
            try:
                self.call("Browser.close")
            except BrowserError:
                pass
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        self._proc.stderr.close()
        shutil.rmtree(self._profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
