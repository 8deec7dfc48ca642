"""The Debian package of the binary under test (QUIVEN_SERVER), built by scripts/build-deb.sh
the way `make deb` builds it, then taken apart with dpkg-deb and run from where it was
extracted. Under the ASan build the package holds the ASan binary, whose Depends then
names the sanitizer runtimes; everything below holds the same for it."""
import gzip
import http.client
import os
import pathlib
import re
import signal
import subprocess
import time

import pytest

from conftest import ROOT, SERVER

PACKAGE = "quiven-rpc-server"
DASHBOARD = ROOT / "examples" / "dashboard"
MAN_PAGE = f"usr/share/man/man1/{PACKAGE}.1.gz"
STARTING_ON = re.compile(rb"Quiven RPC Server starting on (\[[0-9a-fA-F:.]+\]|[0-9.]+):(\d+)\r?\n")
# The options the usage text and the man page must both list.
OPTIONS = ["--port", "--bind", "--threads", "--state", "--state-interval", "--help", "--version"]


def run(args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, check=True, **kwargs)


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """Builds the package once; yields (path of the .deb, extraction root, control fields)."""
    out = tmp_path_factory.mktemp("deb")
    # Uncompressed: xz takes minutes on the ASan binary and its debug information.
    env = dict(os.environ, DEB_COMPRESSION="none")
    built = run(["bash", ROOT / "scripts" / "build-deb.sh", SERVER, out], timeout=300, env=env)
    deb = pathlib.Path(built.stdout.decode().strip().splitlines()[-1])
    assert deb.parent == out and deb.is_file(), built.stdout
    root = out / "root"
    run(["dpkg-deb", "-x", deb, root])
    fields = {}
    for name in ["Package", "Version", "Architecture", "Depends", "Maintainer", "Description"]:
        fields[name] = run(["dpkg-deb", "-f", deb, name]).stdout.decode().strip()
    return deb, root, fields


def expected_files():
    files = {
        f"usr/bin/{PACKAGE}": 0o755,
        MAN_PAGE: 0o644,
        f"usr/share/{PACKAGE}/openrpc.json": 0o644,
        f"usr/share/doc/{PACKAGE}/copyright": 0o644,
    }
    for path in DASHBOARD.rglob("*"):
        if path.is_file():
            files[f"usr/share/{PACKAGE}/dashboard/{path.relative_to(DASHBOARD)}"] = 0o644
    return files


def test_file_list_owners_and_modes(package):
    deb, _, _ = package
    listing = run(["dpkg-deb", "-c", deb]).stdout.decode().splitlines()
    files = {}
    for line in listing:
        mode, owner, _size, _date, _time, name = line.split(None, 5)
        assert owner == "root/root", line
        if mode.startswith("-"):
            files[name.removeprefix("./")] = mode
        else:
            assert mode == "drwxr-xr-x", line
    modes = {0o755: "-rwxr-xr-x", 0o644: "-rw-r--r--"}
    assert files == {name: modes[mode] for name, mode in expected_files().items()}


@pytest.mark.parametrize(
    "installed, source",
    [
        (f"usr/bin/{PACKAGE}", SERVER),
        (f"usr/share/{PACKAGE}/openrpc.json", ROOT / "docs" / "openrpc.json"),
        (f"usr/share/{PACKAGE}/dashboard/index.html", DASHBOARD / "index.html"),
        (f"usr/share/{PACKAGE}/dashboard/vendor/uplot/uPlot.iife.min.js",
         DASHBOARD / "vendor" / "uplot" / "uPlot.iife.min.js"),
    ],
)
def test_installed_files_are_the_sources(package, installed, source):
    _, root, _ = package
    assert (root / installed).read_bytes() == pathlib.Path(source).read_bytes()


def test_control_fields(package):
    _, _, fields = package
    declared = re.search(r"^project\(\w+ VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text(), re.M)
    assert fields["Package"] == PACKAGE
    assert declared, "CMakeLists.txt declares no project VERSION"
    assert fields["Version"] == declared.group(1)
    assert fields["Architecture"] == run(["dpkg", "--print-architecture"]).stdout.decode().strip()


def owning_packages(libraries):
    """The Debian package that holds each shared library, asked of dpkg in one call."""
    # usrmerge: the loader and dpkg may disagree on /lib/... against /usr/lib/..., so ask for both.
    names = {}
    for library in libraries:
        names[library] = library
        if library.startswith("/usr/lib/"):
            names[library.removeprefix("/usr")] = library
        elif library.startswith("/lib"):
            names["/usr" + library] = library
    found = subprocess.run(["dpkg", "-S", *names], capture_output=True).stdout.decode()
    owners = {}
    for line in found.splitlines():
        package, path = line.split(": ", 1)
        if path in names:
            owners[names[path]] = package.split(":")[0]
    return owners


def test_depends_names_every_linked_library(package):
    """Each shared library the packaged binary loads comes from a package that Depends names,
    by its own name or by one it provides (libspdlog1.10 provides libspdlog1.10-fmt9)."""
    _, root, fields = package
    depends = {alt.split()[0] for dep in fields["Depends"].split(",") for alt in dep.split("|")}
    linked = run(["ldd", root / "usr" / "bin" / PACKAGE]).stdout.decode()
    paths = [a or b for a, b in re.findall(r"=> (/\S+)|^\s*(/\S+) \(", linked, re.M)]
    assert any("libnghttp2" in p for p in paths), linked
    owners = owning_packages(paths)
    assert set(owners) == set(paths), f"no package holds {set(paths) - set(owners)}"
    missing = {}
    for path, owner in owners.items():
        provides = run(["dpkg-query", "-W", "-f=${Provides}", owner]).stdout.decode()
        satisfies = {owner} | {p.split()[0] for p in provides.split(",") if p.strip()}
        if not satisfies & depends:
            missing[path] = owner
    assert not missing, f"Depends: {fields['Depends']}"


def test_man_page_renders_and_lists_options_and_routes(package):
    _, root, _ = package
    page = root / MAN_PAGE
    source = gzip.decompress(page.read_bytes())
    # -ww: every groff warning, so a broken request or escape shows on stderr.
    checked = run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=source)
    assert checked.stderr == b""
    env = dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat", LC_ALL="C.UTF-8")
    # Justified text: runs of spaces say nothing about the words.
    shown = " ".join(run(["man", "-l", page], env=env).stdout.decode().split())
    assert "quiven-rpc-server - in-memory ledger" in shown
    for word in OPTIONS + ["POST /", "GET /health", "GET /status", "GET /metrics", "GET /ws", "0.0.0.0:8899"]:
        assert word in shown, word


def test_copyright_carries_the_uplot_licence(package):
    _, root, _ = package
    text = (root / "usr" / "share" / "doc" / PACKAGE / "copyright").read_text()
    assert re.search(r"^Files: examples/dashboard/vendor/uplot/\*\nCopyright: 2022 Leon Sorokin\nLicense: Expat$", text, re.M)
    stanza = text.split("\nLicense: Expat\n")[-1]
    unfolded = "\n".join("" if line == " ." else line.removeprefix(" ") for line in stanza.rstrip("\n").split("\n"))
    licence = (DASHBOARD / "vendor" / "uplot" / "LICENSE").read_text()
    # The vendor file opens with its title and copyright line, which the stanza above carries.
    assert unfolded == licence.split("\n", 4)[4].rstrip("\n")


def test_extracted_binary_prints_the_package_version(package):
    _, root, fields = package
    done = run([root / "usr" / "bin" / PACKAGE, "--version"], timeout=30)
    assert done.stdout.decode() == f"{PACKAGE} {fields['Version']}\n"


def test_extracted_binary_serves_on_a_free_port(package, tmp_path):
    _, root, _ = package
    out_path = tmp_path / "stdout.txt"
    err_path = tmp_path / "stderr.txt"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen([root / "usr" / "bin" / PACKAGE, "--bind", "127.0.0.1", "--port", "0"],
                                stdout=out, stderr=err, env=dict(os.environ, NO_COLOR="1"))
    try:
        deadline = time.monotonic() + 30
        while not (m := STARTING_ON.search(out_path.read_bytes())):
            assert proc.poll() is None, err_path.read_text(errors="replace")
            assert time.monotonic() < deadline, "no start-up line naming the address"
            time.sleep(0.02)
        port = int(m.group(2))
        assert port not in (0, 8899)
        while True:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                conn.request("GET", "/health")
                answer = conn.getresponse()
                status, body = answer.status, answer.read()
                conn.close()
                break
            except ConnectionRefusedError:
                assert time.monotonic() < deadline, "/health did not answer"
                time.sleep(0.02)
        assert (status, body) == (200, b"ok")
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    report = err_path.read_text(errors="replace")
    assert "Sanitizer" not in report and "runtime error:" not in report, report


def test_man_page_lists_the_options_of_the_usage_text(package):
    """The page is written by hand: an option added to --help must reach it too."""
    _, root, _ = package
    usage = run([root / "usr" / "bin" / PACKAGE, "--help"], timeout=30).stdout.decode()
    in_usage = set(re.findall(r"^\s+(?:-\w, )?(--[a-z-]+)", usage, re.M))
    assert set(OPTIONS) <= in_usage, usage
    source = gzip.decompress((root / MAN_PAGE).read_bytes()).decode()
    # Options in roff are written with escaped hyphens: .BI \-\-port " N".
    in_page = set(re.findall(r"^\.B[IR]? (\\-\\-[a-z\\-]+)", source, re.M))
    assert {o.replace("\\-", "-") for o in in_page} == in_usage
