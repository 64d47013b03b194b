#!/usr/bin/env python3
"""Development web site for the Tarnok Updater.

Speaks the updater's web API on loopback: device sign-in (auto-confirm or a confirm
page), tokens, the signed manifest, blobs with ranges, report and logout. It serves
a release directory made by `tarnok-publish build` (release.json + blobs/<sha>.gz).
release.json is read again whenever the file changes, so an operator's way of
publishing (copy a new release.json, and blobs/ before it) works here too. A release
that announces its next one (`tarnok-publish announce`) holds the next release's new
blobs in its own blobs/, so they are served with the rest.

Switching the whole served folder, as on the day a next release is published: PUT
/_dev/release with {"release": "<directory>"} (a folder holding release.json) serves
that folder from the next request on, on both ports; GET /_dev/release says which
folder is served. Tokens, sessions and logs stay. A session may serve a folder of its
own with "release" in its configuration.

Tests isolate themselves with sessions: a request carrying "X-Devsite-Session: <id>"
uses that session's settings, faults, tokens and request log. Sessions are set up
and read back through /_dev/session/<id> (PUT a JSON config, GET the log). Requests
without the header use the default session, configured from the command line; its
log is read back through GET /_dev/session/default.

Faults (per session, or from --faults FILE for the default session, re-read when the
file changes) map an endpoint name ("device", "token", "manifest", "report",
"logout", "blob", or "blob/<sha>") to a fault:
  {"status": 503, "count": 2, "body": {...} or "text", "headers": {...}}
      answer this status for the first `count` requests (all when absent)
  {"redirect": "https://login.example/"}  302 with that Location
  {"refuse_token_once": true}   the first request answers 401 invalid_token
  {"truncate": N}               announce the full length, send N body bytes, hang up
  {"delay": S}                  wait S seconds before answering at all
  {"stall": S, "stall_after": N}  pause S seconds after N body bytes (0: before any)
  {"trickle": S}                send the body one byte every S seconds (never idle for long)
  {"ignore_range": true}        answer a range request with 200 and the whole blob
  {"content_range": "bytes 0-"} send this Content-Range on a 206 ("" leaves it out)
  {"range_416": true}           answer 416 (use "count" to limit)
  {"corrupt_gzip": true}        damage the gzip header of the blob
  {"extra_bytes": N}            append N bytes to the body
  {"pad": N}                    put a member of N bytes first in a JSON answer
  {"body_size": N}              repeat the fault's text body up to N bytes
  {"reset": N}                  send N body bytes, then reset the connection
  {"wrong_bytes": true}         change one byte in the middle of the blob (same length)
  {"wrong_byte_at": N}          change byte N of the body instead (with "truncate": wrong
                                bytes, then the connection ends)
Faults of one endpoint may be a list; each request takes the first fault whose
count is not used up.

With --mirror-port the site also serves its blobs/ folder as a plain static mirror on
a second port: GET or HEAD /<sha>.gz with ranges, no token, as nginx would serve the
folder. Its faults and request log are its own, independent of sessions: PUT
/_dev/mirror on the site's port with {"faults": {"blob": ..., "<sha>": ...}} replaces
them (and empties the log); GET /_dev/mirror returns {"requests": [...]}, each with
its method, path and header fields.

With --link RATE,DELAY the site plays a player's line: every byte it sends, on every
connection of both ports, shares one rate, and each response waits DELAY before its first
byte (the round trip of its request). RATE is in bits per second, as lines are sold, with
decimal suffixes k, M, G: 20M is 20,000,000 bit/s, that is 2,500,000 bytes per second; 0
sends at full speed. DELAY is in milliseconds ("30" or "30ms"), or in seconds with "s"
("0.03s"). The control endpoints under /_dev/ are not slowed.
"""

import argparse
import base64
import binascii
import hashlib
import html
import ipaddress
import json
import os
import re
import secrets
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

API = "/api/updater/v1/"
CONSONANTS = "BCDFGHJKLMNPQRSTVWXZ"
SHA_RE = re.compile(r"^[0-9a-f]{64}$")


def user_code():
    pick = lambda: "".join(secrets.choice(CONSONANTS) for _ in range(4))
    return pick() + "-" + pick()


class Session:
    def __init__(self, cfg):
        self.lock = threading.Lock()
        self.cfg = cfg
        self.devices = {}  # device_code -> dict
        self.tokens = {t: cfg.get("account", "Tester") for t in cfg.get("tokens", [])}
        self.counts = {}  # fault id -> uses
        self.requests = []
        self.reports = []
        self.logouts = []
        self.blobs = {k: base64.b64decode(v) for k, v in cfg.get("blobs", {}).items()}

    def faults(self):
        return self.cfg.get("faults", {})


class Site:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.sessions = {}
        self.default = Session(self.default_config())
        self.faults_mtime = None
        self.log_lock = threading.Lock()
        self.log = {"reports": [], "logouts": []}
        self.envelope_lock = threading.Lock()
        self.envelope = None  # (file identity, text)
        self.release = args.release  # the folder served; /_dev/release switches it
        self.mirror = Session({})  # the static mirror's faults and request log
        self.link = Link(*args.link) if args.link else None

    def default_config(self, faults=None):
        a = self.args
        cfg = {
            "auto_confirm": a.auto_confirm,
            "interval": a.interval,
            "expires_in": a.expires_in,
            "account": a.account,
            "tokens": list(a.token or []),
        }
        if faults is not None:
            cfg["faults"] = faults
        return cfg

    def session(self, sid):
        if not sid:
            self.reload_faults()
            return self.default
        with self.lock:
            s = self.sessions.get(sid)
            if s is None:
                s = self.sessions[sid] = Session(self.default_config())
            return s

    def reload_faults(self):
        path = self.args.faults
        if not path:
            return
        try:
            mtime = os.stat(path).st_mtime_ns
        except OSError:
            return
        if mtime == self.faults_mtime:
            return
        try:
            with open(path, encoding="utf-8") as f:
                faults = json.load(f)
        except (OSError, ValueError) as e:
            print(f"devsite: faults file {path}: {e}", file=sys.stderr, flush=True)
            return
        self.faults_mtime = mtime
        with self.default.lock:
            self.default.cfg["faults"] = faults
            self.default.counts = {}

    def record(self, kind, entry):
        if not self.args.log:
            return
        with self.log_lock:
            self.log[kind].append(entry)
            tmp = self.args.log + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(self.log, f, ensure_ascii=False, indent=1)
            os.replace(tmp, self.args.log)

    def release_dir(self, sess=None):
        """The folder a session's requests are served from."""
        own = sess.cfg.get("release") if sess is not None else None
        return own or self.release

    def release_envelope(self, sess=None):
        """The signed envelope of release.json as JSON text. It is decoded and encoded
        again only when the file changes: a real site serves its manifest from memory,
        and the benchmarks should not time the reading of a large one here."""
        folder = self.release_dir(sess)
        if not folder:
            return None
        path = os.path.join(folder, "release.json")
        try:
            st = os.stat(path)
            key = (path, st.st_dev, st.st_mtime_ns, st.st_size, st.st_ino)
            with self.envelope_lock:
                if self.envelope and self.envelope[0] == key:
                    return self.envelope[1]
            with open(path, "rb") as f:
                text = json.dumps(json.loads(f.read()), ensure_ascii=False)
        except (OSError, ValueError):
            return None
        with self.envelope_lock:
            self.envelope = (key, text)
        return text

    def blob_path(self, sha, sess=None):
        folder = self.release_dir(sess)
        if not folder:
            return None
        p = os.path.join(folder, "blobs", sha + ".gz")
        return p if os.path.isfile(p) else None

    def switch_release(self, folder):
        """Serves another release folder from now on; an error text leaves the old one."""
        if not isinstance(folder, str) or not os.path.isfile(os.path.join(folder, "release.json")):
            return f"{folder!r} is not a release folder (no release.json in it)"
        with self.envelope_lock:
            self.release = folder
        return None


class Link:
    """One line shared by every connection: a sender reserves its bytes' time on the line
    and waits until they have passed it, so the rate holds over any stretch of time and
    concurrent downloads share it in turn. A sender that wakes late (a busy machine) may
    catch up on up to SLACK of line time at once; without that, every late wake-up would
    be time the line stood idle, and one download would fall well below the rate."""

    PIECE = 16 * 1024  # small enough that downloads interleave, large enough to cost nothing
    SLACK = 0.05  # seconds

    def __init__(self, bits_per_second, delay):
        self.rate = bits_per_second / 8  # bytes per second; 0: no limit
        self.delay = delay
        self.lock = threading.Lock()
        self.free_at = 0.0  # when the line has sent every byte reserved so far

    def wait(self, n):
        if not self.rate:
            return
        with self.lock:
            now = time.monotonic()
            self.free_at = max(self.free_at, now - self.SLACK) + n / self.rate
            done = self.free_at
        if done > now:
            time.sleep(done - now)


def parse_link(text):
    """"RATE,DELAY" -> (bits per second, seconds), or ValueError."""
    rate, sep, delay = text.partition(",")
    m = re.fullmatch(r"(\d+(?:\.\d+)?)([kMG]?)", rate.strip())
    d = re.fullmatch(r"(\d+(?:\.\d+)?)(ms|s)?", delay.strip())
    if not sep or not m or not d:
        raise ValueError(f"--link {text!r}: expected RATE,DELAY such as 20M,30ms")
    bits = float(m.group(1)) * {"": 1, "k": 1e3, "M": 1e6, "G": 1e9}[m.group(2)]
    secs = float(d.group(1)) / (1 if d.group(2) == "s" else 1000)
    return bits, secs


class LinkWriter:
    """The connection's output stream, sent through the shared line."""

    def __init__(self, raw, link, handler):
        self.raw = raw
        self.link = link
        self.handler = handler

    def write(self, data):
        if self.handler.path.startswith("/_dev/"):
            return self.raw.write(data)
        view = memoryview(data)
        for i in range(0, len(view), Link.PIECE):
            piece = view[i:i + Link.PIECE]
            self.link.wait(len(piece))
            self.raw.write(piece)
        return len(view)

    def __getattr__(self, name):
        return getattr(self.raw, name)


class Answer:
    def __init__(self, status, body=b"", ctype="application/json", headers=None):
        self.status = status
        self.body = body
        self.ctype = ctype
        self.headers = dict(headers or {})
        self.file = None  # (path, start, length) streamed from disk


def json_answer(status, obj, pad=0):
    if pad:
        obj = {"pad": "x" * pad, **obj}
    return Answer(status, json.dumps(obj, ensure_ascii=False).encode())


def error_answer(status, code):
    return json_answer(status, {"error": code})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TarnokDevsite/1"

    def log_message(self, fmt, *args):
        if self.server.site.args.verbose:
            super().log_message(fmt, *args)

    path = ""  # until the first request line is read

    def setup(self):
        super().setup()
        link = self.server.site.link
        if link:
            self.wfile = LinkWriter(self.wfile, link, self)

    def end_headers(self):
        # The request's round trip, paid before the answer's first byte.
        link = self.server.site.link
        if link and link.delay and not self.path.startswith("/_dev/"):
            time.sleep(link.delay)
        super().end_headers()

    # --- plumbing -------------------------------------------------------------

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def base_url(self):
        s = self.server
        return f"{s.scheme}://{s.host_text}:{s.server_port}"

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def finish(self):
        # A connection the fault reset has nothing left to flush.
        try:
            super().finish()
        except (OSError, ValueError):
            pass

    def dispatch(self, method):
        site = self.server.site
        body = self.read_body()
        path = urlsplit(self.path).path
        if path.startswith("/_dev/session/"):
            return self.send(self.dev_session(method, path[len("/_dev/session/"):], body))
        if path == "/_dev/mirror":
            return self.send(self.dev_mirror(method, body))
        if path == "/_dev/release":
            return self.send(self.dev_release(method, body))
        sess = site.session(self.headers.get("X-Devsite-Session", ""))
        with sess.lock:
            sess.requests.append({
                "method": method,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            })
        if path.startswith("/Updater"):
            return self.send(self.confirm_page(sess, method, path, body))
        if not path.startswith(API):
            return self.send(error_answer(404, "not_found"))
        endpoint = path[len(API):]
        name = "blob" if endpoint.startswith("blob/") else endpoint
        fault = self.take_fault(sess, endpoint if name == "blob" else name, name)
        ans = self.pre_fault(fault)
        if ans is None:
            ans = self.route(sess, method, name, endpoint, body, fault)
        self.post_fault(fault, ans)
        self.send(ans, fault)

    def take_fault(self, sess, specific, general):
        faults = sess.faults()
        with sess.lock:
            for key in (specific, general):
                entries = faults.get(key)
                if entries is None:
                    continue
                if isinstance(entries, dict):
                    entries = [entries]
                for i, f in enumerate(entries):
                    fid = f"{key}#{i}"
                    used = sess.counts.get(fid, 0)
                    if "count" in f and used >= f["count"]:
                        continue
                    if f.get("refuse_token_once") and used >= 1:
                        continue
                    sess.counts[fid] = used + 1
                    return f
        return {}

    def pre_fault(self, f):
        if f.get("delay"):
            time.sleep(f["delay"])
        if "redirect" in f:
            return Answer(302, b"", "text/html", {"Location": f["redirect"]})
        if f.get("refuse_token_once"):
            return error_answer(401, "invalid_token")
        if f.get("range_416"):
            return Answer(416, b"", "text/plain")
        if "status" in f:
            b = f.get("body", "")
            if isinstance(b, (dict, list)):
                data = json.dumps(b, ensure_ascii=False).encode()
            else:
                data = str(b).encode()
            if "body_size" in f and data:
                n = f["body_size"]
                data = (data * (n // len(data) + 1))[:n]
            return Answer(f["status"], data, "application/json", f.get("headers"))
        return None

    def post_fault(self, f, ans):
        if f.get("corrupt_gzip") and ans.file:
            ans.body = self.load_file(ans)
            ans.file = None
            if len(ans.body) >= 2:
                ans.body = b"\x00\x00" + ans.body[2:]
        if (f.get("wrong_bytes") or "wrong_byte_at" in f) and ans.file:
            ans.body = bytearray(self.load_file(ans))
            ans.file = None
            at = f.get("wrong_byte_at", len(ans.body) // 2)
            if at < len(ans.body):
                ans.body[at] ^= 0x55
            ans.body = bytes(ans.body)
        if f.get("extra_bytes"):
            if ans.file:
                ans.body = self.load_file(ans)
                ans.file = None
            ans.body += b"\xa5" * f["extra_bytes"]
        if "content_range" in f and ans.status == 206:
            if f["content_range"]:
                ans.headers["Content-Range"] = f["content_range"]
            else:
                ans.headers.pop("Content-Range", None)

    @staticmethod
    def load_file(ans):
        path, start, length = ans.file
        with open(path, "rb") as fh:
            fh.seek(start)
            return fh.read(length)

    def send(self, ans, fault=None):
        fault = fault or {}
        length = ans.file[2] if ans.file else len(ans.body)
        try:
            self.send_response(ans.status)
            self.send_header("Content-Type", ans.ctype)
            self.send_header("Content-Length", str(length))
            for k, v in ans.headers.items():
                self.send_header(k, v)
            self.end_headers()
            if self.command == "HEAD":
                return
            self.write_body(ans, length, fault)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    def write_body(self, ans, length, fault):
        truncate = fault.get("truncate")
        reset = fault.get("reset")
        if reset is not None:
            truncate = reset if truncate is None else min(truncate, reset)
        stall = fault.get("stall")
        stall_after = fault.get("stall_after", 0)
        limit = length if truncate is None else min(truncate, length)
        sent = 0

        def chunks():
            if ans.file:
                path, start, n = ans.file
                with open(path, "rb") as fh:
                    fh.seek(start)
                    while n > 0:
                        c = fh.read(min(n, 256 * 1024))
                        if not c:
                            return
                        n -= len(c)
                        yield c
            else:
                for i in range(0, len(ans.body), 256 * 1024):
                    yield ans.body[i:i + 256 * 1024]

        if fault.get("trickle"):
            for c in chunks():
                for i in range(min(len(c), limit - sent)):
                    self.wfile.write(c[i:i + 1])
                    self.wfile.flush()
                    sent += 1
                    time.sleep(fault["trickle"])
            return
        if stall and stall_after == 0:
            self.wfile.flush()
            time.sleep(stall)
            stall = None
        for c in chunks():
            if sent >= limit:
                break
            c = c[:limit - sent]
            if stall and sent + len(c) >= stall_after:
                cut = stall_after - sent
                self.wfile.write(c[:cut])
                self.wfile.flush()
                time.sleep(stall)
                stall = None
                c = c[cut:]
                sent += cut
            self.wfile.write(c)
            sent += len(c)
        self.wfile.flush()
        if reset is not None and limit < length:
            # A linger of zero makes the close a reset instead of an orderly end.
            self.close_connection = True
            try:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
            except OSError:
                pass
        elif truncate is not None and limit < length:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # --- the API --------------------------------------------------------------

    def bearer(self, sess):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None
        tok = auth[len("Bearer "):]
        with sess.lock:
            return tok if tok in sess.tokens else None

    def route(self, sess, method, name, endpoint, body, fault):
        cfg = sess.cfg
        pad = fault.get("pad", 0)
        if name == "device" and method == "POST":
            code = secrets.token_hex(16)
            uc = user_code()
            with sess.lock:
                sess.devices[code] = {
                    "user_code": uc,
                    "expires": time.time() + cfg.get("expires_in", 900),
                    "state": "pending",
                    "polls": 0,
                }
            base = self.base_url()
            return json_answer(200, {
                "device_code": code,
                "user_code": uc,
                "verification_uri": base + "/Updater",
                "verification_uri_complete": base + "/Updater/" + uc,
                "expires_in": cfg.get("expires_in", 900),
                "interval": cfg.get("interval", 1),
            }, pad)
        if name == "token" and method == "POST":
            try:
                code = json.loads(body or b"{}").get("device_code", "")
            except (ValueError, AttributeError):
                return error_answer(400, "invalid_request")
            with sess.lock:
                d = sess.devices.get(code)
                if d is None or time.time() > d["expires"]:
                    return error_answer(400, "expired_token")
                d["polls"] += 1
                if d["state"] == "pending" and cfg.get("auto_confirm"):
                    if d["polls"] >= 2:
                        d["state"] = "confirmed"
                if d["state"] == "denied":
                    return error_answer(400, "access_denied")
                if d["state"] != "confirmed":
                    return error_answer(400, "authorization_pending")
                del sess.devices[code]
                tok = secrets.token_urlsafe(32)
                account = cfg.get("account", "Tester")
                sess.tokens[tok] = account
            return json_answer(200, {"access_token": tok, "account": account}, pad)
        if name == "manifest" and method == "GET":
            if self.bearer(sess) is None:
                return error_answer(401, "invalid_token")
            env = None if cfg.get("no_release") else self.server.site.release_envelope(sess)
            if env is None:
                return error_answer(404, "no_release")
            # What json_answer would write, with the envelope's text as it is.
            account = json.dumps(sess.tokens[self.bearer(sess)], ensure_ascii=False)
            head = '{"pad": "' + "x" * pad + '", ' if pad else "{"
            return Answer(200, (head + '"release": ' + env + ', "account": ' + account + "}").encode())
        if name == "blob" and method == "GET":
            if self.bearer(sess) is None:
                return error_answer(401, "invalid_token")
            return self.blob(sess, endpoint[len("blob/"):], fault)
        if name in ("report", "logout") and method == "POST":
            tok = self.bearer(sess)
            if tok is None:
                return error_answer(401, "invalid_token")
            try:
                doc = json.loads(body or b"null")
            except ValueError:
                return error_answer(400, "invalid_request")
            entry = {"time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                     "account": sess.tokens.get(tok, ""), "body": doc}
            with sess.lock:
                (sess.reports if name == "report" else sess.logouts).append(entry)
                if name == "logout":
                    sess.tokens.pop(tok, None)
            self.server.site.record("reports" if name == "report" else "logouts", entry)
            return Answer(204)
        return error_answer(404, "not_found")

    def blob(self, sess, sha, fault):
        if not SHA_RE.match(sha):
            return error_answer(404, "not_found")
        data = sess.blobs.get(sha)
        path = None
        if data is None:
            path = self.server.site.blob_path(sha, sess)
            if path is None:
                return error_answer(404, "not_found")
            size = os.path.getsize(path)
        else:
            size = len(data)
        rng = self.headers.get("Range")
        start = 0
        status = 200
        headers = {}
        if rng and not fault.get("ignore_range"):
            m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng.strip())
            if not m:
                return Answer(416, b"", "text/plain", {"Content-Range": f"bytes */{size}"})
            start = int(m.group(1))
            end = int(m.group(2)) if m.group(2) else size - 1
            if start >= size or end < start:
                return Answer(416, b"", "text/plain", {"Content-Range": f"bytes */{size}"})
            end = min(end, size - 1)
            status = 206
            headers["Content-Range"] = f"bytes {start}-{end}/{size}"
            size_out = end - start + 1
        else:
            size_out = size
        ans = Answer(status, b"", "application/gzip", headers)
        if data is not None:
            ans.body = data[start:start + size_out]
        else:
            ans.file = (path, start, size_out)
        return ans

    # --- the confirm page and the control API ----------------------------------

    def confirm_page(self, sess, method, path, body):
        code = path[len("/Updater"):].strip("/").upper()
        if method == "POST":
            form = dict(p.split("=", 1) for p in body.decode("ascii", "replace").split("&") if "=" in p)
            code = form.get("code", code).upper()
            action = form.get("action", "confirm")
            with sess.lock:
                for d in sess.devices.values():
                    if d["user_code"] == code and d["state"] == "pending":
                        d["state"] = "confirmed" if action == "confirm" else "denied"
                        msg = "Potvrzeno." if action == "confirm" else "Zamítnuto."
                        break
                else:
                    msg = "Kód neznám nebo už vypršel."
            page = f"<!doctype html><meta charset=utf-8><p>{html.escape(msg)}</p>"
            return Answer(200, page.encode(), "text/html; charset=utf-8")
        page = (
            "<!doctype html><meta charset=utf-8><title>Tarnok – přihlášení updateru</title>"
            "<h1>Přihlášení updateru</h1><form method=post>"
            f"<label>Kód: <input name=code value=\"{html.escape(code)}\"></label> "
            "<button name=action value=confirm>Potvrdit</button> "
            "<button name=action value=deny>Zamítnout</button></form>"
        )
        return Answer(200, page.encode(), "text/html; charset=utf-8")

    def dev_mirror(self, method, body):
        site = self.server.site
        if method == "PUT":
            try:
                cfg = json.loads(body or b"{}")
                if not isinstance(cfg, dict) or not isinstance(cfg.get("faults", {}), dict):
                    raise ValueError("not an object")
            except ValueError as e:
                return json_answer(400, {"error": "invalid_request", "detail": str(e)})
            site.mirror = Session({"faults": cfg.get("faults", {})})
            return Answer(204)
        if method == "GET":
            m = site.mirror
            with m.lock:
                return json_answer(200, {"requests": list(m.requests)})
        return error_answer(405, "method_not_allowed")

    def dev_release(self, method, body):
        site = self.server.site
        if method == "PUT":
            try:
                cfg = json.loads(body or b"{}")
                if not isinstance(cfg, dict):
                    raise ValueError("not an object")
            except ValueError as e:
                return json_answer(400, {"error": "invalid_request", "detail": str(e)})
            problem = site.switch_release(cfg.get("release"))
            if problem:
                return json_answer(400, {"error": "invalid_request", "detail": problem})
            return Answer(204)
        if method == "GET":
            return json_answer(200, {"release": site.release})
        return error_answer(405, "method_not_allowed")

    def dev_session(self, method, sid, body):
        site = self.server.site
        if not sid or "/" in sid:
            return error_answer(404, "not_found")
        if method == "PUT":
            try:
                cfg = json.loads(body or b"{}")
                if not isinstance(cfg, dict):
                    raise ValueError("not an object")
                if "release" in cfg and not os.path.isdir(str(cfg["release"])):
                    raise ValueError(f"release {cfg['release']!r} is not a directory")
                full = site.default_config()
                full.update(cfg)
                s = Session(full)
            except (ValueError, binascii.Error) as e:
                return json_answer(400, {"error": "invalid_request", "detail": str(e)})
            with site.lock:
                site.sessions[sid] = s
            return Answer(204)
        if method == "GET":
            # "default" reads the log of requests that carried no session header.
            s = site.default if sid == "default" else site.session(sid)
            with s.lock:
                return json_answer(200, {"requests": s.requests, "reports": s.reports, "logouts": s.logouts})
        return error_answer(405, "method_not_allowed")


class MirrorHandler(Handler):
    """The blobs/ folder as a plain static host: no API, no token, no sessions."""

    server_version = "TarnokDevsiteMirror/1"

    def do_HEAD(self):
        self.dispatch("HEAD")

    def dispatch(self, method):
        self.read_body()
        m = self.server.site.mirror
        path = urlsplit(self.path).path
        with m.lock:
            m.requests.append({
                "method": method,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
            })
        match = re.fullmatch(r"/([0-9a-f]{64})\.gz", path)
        if method not in ("GET", "HEAD"):
            return self.send(Answer(405, b"", "text/plain"))
        if not match:
            return self.send(Answer(404, b"not found\n", "text/plain"))
        sha = match.group(1)
        fault = self.take_fault(m, sha, "blob")
        ans = self.pre_fault(fault)
        if ans is None:
            ans = self.blob(m, sha, fault)
            if ans.status == 404:
                ans = Answer(404, b"not found\n", "text/plain")
        self.post_fault(fault, ans)
        self.send(ans, fault)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, addr, family, site, tls, handler=Handler):
        self.address_family = family
        self.site = site
        self.tls = tls
        self.scheme = "https" if tls else "http"
        super().__init__(addr, handler)
        self.host_text = f"[{addr[0]}]" if family == socket.AF_INET6 else addr[0]

    def get_request(self):
        sock, addr = super().get_request()
        # As real web servers do: an answer's header and body go out at once, not after
        # the client's delayed acknowledgement of the header (40 ms a request).
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.tls:
            # The handshake runs in the connection's own thread on first use.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr


def link_arg(text):
    try:
        return parse_link(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))


def main():
    p = argparse.ArgumentParser(description="Tarnok Updater development web site (loopback only)")
    p.add_argument("--release", help="release directory made by tarnok-publish (release.json, blobs/)")
    p.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    p.add_argument("--port", type=int, default=8080, help="port; 0 picks a free one")
    p.add_argument("--port-file", help="write the site's address here once listening")
    p.add_argument("--auto-confirm", action="store_true", help="confirm sign-in codes after the first poll")
    p.add_argument("--faults", help="JSON file of faults for requests without a session")
    p.add_argument("--log", help="JSON file recording reports and logouts")
    p.add_argument("--interval", type=int, default=1, help="poll interval offered to devices (seconds)")
    p.add_argument("--expires-in", type=int, default=900, help="lifetime of a device code (seconds)")
    p.add_argument("--account", default="Tester", help="account name of issued tokens")
    p.add_argument("--token", action="append", help="a token accepted without sign-in (repeatable)")
    p.add_argument("--max-lifetime", type=float, default=3600, help="stop after this many seconds")
    p.add_argument("--tls-cert", help="serve HTTPS with this certificate (PEM)")
    p.add_argument("--tls-key", help="private key of --tls-cert (PEM)")
    p.add_argument("--mirror-port", type=int, help="also serve blobs/ as a static mirror on this port (0: a free one)")
    p.add_argument("--mirror-port-file", help="write the mirror's base address here once listening")
    p.add_argument("--link", metavar="RATE,DELAY", type=link_arg,
                   help="play a player's line, shared by all connections of both ports: RATE in bits per "
                        "second with decimal k/M/G (20M = 20 Mbit/s = 2.5 MB/s; 0: no limit), DELAY before "
                        "each response's first byte in milliseconds (30 or 30ms) or seconds (0.03s)")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()

    host = "127.0.0.1" if args.host == "localhost" else args.host
    try:
        ip = ipaddress.ip_address(host)
    except ValueError:
        p.error("--host must be a loopback address")
    if not ip.is_loopback:
        p.error("--host must be a loopback address")
    if args.release and not os.path.isdir(args.release):
        p.error(f"--release {args.release}: not a directory")
    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
        tls.set_alpn_protocols(["http/1.1"])

    site = Site(args)
    site.reload_faults()
    family = socket.AF_INET6 if ip.version == 6 else socket.AF_INET
    srv = Server((host, args.port), family, site, tls)
    url = f"{srv.scheme}://{srv.host_text}:{srv.server_port}"

    # A crashed test must never leave the site running.
    def expire():
        print("devsite: maximum lifetime reached, stopping", file=sys.stderr, flush=True)
        os._exit(0)

    t = threading.Timer(args.max_lifetime, expire)
    t.daemon = True
    t.start()

    def announce(path, text):
        if path:
            tmp = path + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(text + "\n")
            os.replace(tmp, path)

    if args.mirror_port is not None:
        mirror = Server((host, args.mirror_port), family, site, tls, MirrorHandler)
        murl = f"{mirror.scheme}://{mirror.host_text}:{mirror.server_port}/"
        threading.Thread(target=mirror.serve_forever, daemon=True).start()
        announce(args.mirror_port_file, murl)
        print(f"devsite mirror listening on {murl}", flush=True)
    announce(args.port_file, url)
    print(f"devsite listening on {url}", flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
