"""The build backend of kiv_canopen's wheel (PEP 517): a wheel for the interpreter that runs it.

    /usr/bin/pypy3 -m pip wheel --no-build-isolation --no-deps .
    /usr/bin/python3 -m pip wheel --no-build-isolation --no-deps .

The module comes from the project's CMake build tree build/ (another with pip's option
`--config-settings build-dir=DIR`, e.g. build-i386 for the i386 PyPy). Of that tree only this
interpreter's module is built; a tree that does not exist yet is made by scripts/build first.
The module in the tree is already stripped, its debug information kept beside it
(cmake/PythonModule.cmake).

The wheel holds the module and its type stub twice: kiv_canopen.pyi beside the module, where
editors look, and the stub package kiv_canopen-stubs, the only form in which type checkers
(mypy) take the types of a top-level module from site-packages. The metadata is the plain
`key = "text"` entries of pyproject.toml's [project] table. Nothing is fetched: the backend needs
only the standard library, so pip's isolated build environment works offline too.
"""
import base64
import hashlib
import os
import platform
import re
import subprocess
import sys
import sysconfig
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE = "kiv_canopen"
STUB = os.path.join(ROOT, "python", MODULE + ".pyi")
# Entries get a fixed date, so that the same module gives the same wheel.
ZIP_DATE = (1980, 1, 1, 0, 0, 0)


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    meta = _metadata()
    dist_info = _dist_info_name(meta)
    os.makedirs(os.path.join(metadata_directory, dist_info), exist_ok=True)
    for name, text in _dist_info_files(meta).items():
        with open(os.path.join(metadata_directory, dist_info, name), "w", encoding="utf-8") as f:
            f.write(text)
    return dist_info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    meta = _metadata()
    module = _build_module(_build_tree(config_settings))
    stub = _read(STUB)
    files = [
        (os.path.basename(module), _read(module), 0o755),
        (MODULE + ".pyi", stub, 0o644),
        (MODULE + "-stubs/__init__.pyi", stub, 0o644),
    ]
    dist_info = _dist_info_name(meta)
    files += [(dist_info + "/" + name, text.encode(), 0o644)
              for name, text in _dist_info_files(meta).items()]
    name = "%s-%s-%s.whl" % (_wheel_name(meta["name"]), meta["version"], _tag())
    _write_wheel(os.path.join(wheel_directory, name), files, dist_info + "/RECORD")
    return name


def _metadata():
    """The string entries of pyproject.toml's [project] table."""
    entries = {}
    in_project = False
    for line in _read(os.path.join(ROOT, "pyproject.toml")).decode().splitlines():
        if line.startswith("["):
            in_project = line.strip() == "[project]"
            continue
        match = re.match(r'\s*([A-Za-z0-9_-]+)\s*=\s*"([^"\\]*)"\s*(#.*)?$', line)
        if in_project and match:
            entries[match.group(1)] = match.group(2)
    for key in ("name", "version", "description", "requires-python"):
        if key not in entries:
            raise RuntimeError('pyproject.toml: [project] needs %s = "..."' % key)
    return entries


def _wheel_name(name):
    return re.sub(r"[-_.]+", "_", name)


def _dist_info_name(meta):
    return "%s-%s.dist-info" % (_wheel_name(meta["name"]), meta["version"])


def _dist_info_files(meta):
    return {
        "METADATA": "Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\n"
                    "Requires-Python: %s\n" % (meta["name"], meta["version"],
                                               meta["description"], meta["requires-python"]),
        "WHEEL": "Wheel-Version: 1.0\nGenerator: kiv_wheel\nRoot-Is-Purelib: false\n"
                 "Tag: %s\n" % _tag(),
        "top_level.txt": MODULE + "\n",
    }


def _tag():
    """The running interpreter's most specific wheel tag, as pip itself ranks them first:
    cp311-cp311-linux_x86_64, pp39-pypy39_pp73-linux_x86_64, pp39-pypy39_pp73-linux_i686."""
    soabi = sysconfig.get_config_var("EXT_SUFFIX").split(".")[1].split("-")
    version = "%d%d" % sys.version_info[:2]
    if platform.python_implementation() == "PyPy":
        interpreter, abi = "pp" + version, "_".join(soabi[:2])
    else:
        interpreter, abi = "cp" + version, "cp" + soabi[1]
    machine = re.sub(r"[-.]", "_", sysconfig.get_platform())
    # A 32-bit interpreter on a 64-bit kernel reports the kernel's machine.
    if machine == "linux_x86_64" and sys.maxsize <= 2**32:
        machine = "linux_i686"
    return "%s-%s-%s" % (interpreter, abi, machine)


def _build_tree(config_settings):
    tree = (config_settings or {}).get("build-dir") or "build"
    return os.path.join(ROOT, tree)


def _build_module(tree):
    """Builds this interpreter's module in `tree` and returns its path."""
    kind = "pypy" if platform.python_implementation() == "PyPy" else "cpython"
    target = "kiv_canopen_" + kind
    if os.path.isfile(os.path.join(tree, "build.ninja")):
        _run(["cmake", "--build", tree, "--target", target])
    else:
        _run([os.path.join(ROOT, "scripts", "build"), tree], KIV_TARGETS=target)
    module = os.path.join(tree, "py", kind, MODULE + sysconfig.get_config_var("EXT_SUFFIX"))
    if not os.path.isfile(module):
        built = sorted(os.listdir(os.path.dirname(module))) if os.path.isdir(
            os.path.dirname(module)) else []
        raise RuntimeError("%s holds no module for %s (%s); it holds %s" % (
            tree, sys.executable, os.path.basename(module), ", ".join(built) or "none"))
    return module


def _run(command, **env):
    # The build's output goes to stderr: pip shows it on failure, or with -v.
    subprocess.run(command, check=True, cwd=ROOT, stdout=sys.stderr,
                   env=dict(os.environ, **env))


def _write_wheel(path, files, record_name):
    record = []
    with zipfile.ZipFile(path + ".part", "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, content, mode in files:
            _add(wheel, name, content, mode)
            digest = base64.urlsafe_b64encode(hashlib.sha256(content).digest()).rstrip(b"=")
            record.append("%s,sha256=%s,%d" % (name, digest.decode(), len(content)))
        record.append(record_name + ",,")
        _add(wheel, record_name, ("\n".join(record) + "\n").encode(), 0o644)
    os.replace(path + ".part", path)


def _add(wheel, name, content, mode):
    info = zipfile.ZipInfo(name, ZIP_DATE)
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    wheel.writestr(info, content)


def _read(path):
    with open(path, "rb") as f:
        return f.read()

