"""Loopback servers for the publisher's tests: Debian's nginx serving a folder as a
plain static host, the development site with its mirror port, and a host whose
answers never end. Each is stopped by stop() (tests register it with addCleanup), so
nothing outlives a run."""

import grp
import http.server
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.request

SRC = os.environ.get("TARNOK_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEVSITE = os.path.join(SRC, "tools", "devsite", "devsite.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


class Nginx:
    """nginx on 127.0.0.1 serving `root`; `extra` goes into its server block; with tls
    (a certificate for localhost and its key) over https. Its access log records what a
    mirror must never see."""

    def __init__(self, work, root, port=None, extra="", tls=None):
        self.port = port or free_port()
        self.url = f"https://localhost:{self.port}/" if tls else f"http://127.0.0.1:{self.port}/"
        listen = (f"listen 127.0.0.1:{self.port} ssl; server_name localhost; ssl_certificate {tls[0]}; "
                  f"ssl_certificate_key {tls[1]};" if tls else f"listen 127.0.0.1:{self.port};")
        self.dir = os.path.join(work, f"nginx-{self.port}")
        shutil.rmtree(self.dir, ignore_errors=True)
        t = os.path.join(self.dir, "tmp")
        os.makedirs(t)
        self.log = os.path.join(self.dir, "access.log")
        conf = os.path.join(self.dir, "nginx.conf")
        # Started as root, its workers would drop to "nobody", who may not read a
        # checkout in a private folder: they keep our own account instead.
        user = (f"user {pwd.getpwuid(os.getuid()).pw_name} {grp.getgrgid(os.getgid()).gr_name};"
                if os.getuid() == 0 else "")
        with open(conf, "w") as f:
            f.write(f"""
{user}
worker_processes 1;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format mirror '$request_method $uri $status range="$http_range" auth="$http_authorization" '
                    'cookie="$http_cookie" cf="$http_cf_access_client_id" cfs="$http_cf_access_client_secret" '
                    'ae="$http_accept_encoding" ua="$http_user_agent"';
  access_log {self.log} mirror;
  client_body_temp_path {t}/body; proxy_temp_path {t}/proxy; fastcgi_temp_path {t}/fastcgi;
  uwsgi_temp_path {t}/uwsgi; scgi_temp_path {t}/scgi;
  types {{ application/gzip gz; }}
  server {{
    {listen}
    root {root};
    {extra}
  }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-e", os.path.join(self.dir, "error.log"), "-p", self.dir,
                                      "-c", conf, "-g", "daemon off;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port)

    def lines(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class Devsite:
    """The development site serving a release folder, with its static mirror port."""

    def __init__(self, work, release, port=0, mirror_port=0, lifetime=600, extra=()):
        self.dir = os.path.join(work, f"devsite-{os.getpid()}-{time.monotonic_ns()}")
        os.makedirs(self.dir)
        url_file, mirror_file = os.path.join(self.dir, "url"), os.path.join(self.dir, "mirror")
        self.out = open(os.path.join(self.dir, "out.txt"), "wb")
        self.proc = subprocess.Popen(
            [sys.executable, DEVSITE, "--release", release, "--port", str(port), "--port-file", url_file,
             "--mirror-port", str(mirror_port), "--mirror-port-file", mirror_file, "--auto-confirm",
             "--max-lifetime", str(lifetime), *extra],
            stdout=self.out, stderr=subprocess.STDOUT)
        for _ in range(400):
            if os.path.exists(url_file) and os.path.exists(mirror_file):
                break
            time.sleep(0.05)
        with open(url_file) as f:
            self.url = f.read().strip()
        with open(mirror_file) as f:
            self.mirror = f.read().strip()

    def mirror_faults(self, faults):
        req = urllib.request.Request(self.url + "/_dev/mirror", method="PUT", data=json.dumps({"faults": faults}).encode())
        urllib.request.urlopen(req, timeout=10).close()

    def mirror_requests(self):
        with urllib.request.urlopen(self.url + "/_dev/mirror", timeout=10) as r:
            return json.loads(r.read())["requests"]

    def switch_release(self, folder):
        """Serves another release folder from the next request on, as on a release's day."""
        req = urllib.request.Request(self.url + "/_dev/release", method="PUT",
                                     data=json.dumps({"release": folder}).encode())
        urllib.request.urlopen(req, timeout=10).close()

    def site_requests(self):
        with urllib.request.urlopen(self.url + "/_dev/session/default", timeout=10) as r:
            return json.loads(r.read())["requests"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.out.close()


class Endless:
    """A host that answers every GET with `status` and a body that never ends: `body`
    over and over as fast as it is taken, or with `pace`, one byte of it every that
    many seconds, which no idle limit ever notices. `sent()` is how many body bytes it
    got out."""

    def __init__(self, status, body, pace=None):
        self._sent = 0
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(status)
                self.send_header("Content-Type", "application/gzip" if status == 200 else "text/html")
                self.end_headers()  # no length: the body ends when the connection does
                try:
                    while not outer._stopping.is_set():
                        for piece in ([body[i:i + 1] for i in range(len(body))] if pace else [body]):
                            if outer._stopping.is_set():
                                break
                            self.wfile.write(piece)
                            with outer._lock:
                                outer._sent += len(piece)
                            if pace:
                                time.sleep(pace)
                except OSError:
                    pass  # the client hung up: what the test waits for

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            request_queue_size = 64  # every connection of a run at once

        self.server = Server(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def sent(self):
        with self._lock:
            return self._sent

    def stop(self):
        self._stopping.set()
        self.server.shutdown()
        self.server.server_close()
