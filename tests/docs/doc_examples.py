#!/usr/bin/python3
"""Runs the command examples of the documentation against arraysim.

Every fenced ```sh block of the Markdown files and every .EX/.EE block in the
EXAMPLES section of the manual pages is a command an operator may paste. Each
file's examples run in order in one bash session (an earlier block may set up
what a later one uses), in a scratch root of their own with an arraysim of
their own, and must exit 0. The paths and addresses an operator would type
(/etc/snapscan, /mnt/data, the array's port, sudo) are mapped into the scratch
root by the one table PLACEHOLDERS below; nothing outside it is touched.

An example that cannot run here says so in its source, with the reason:
  Markdown   ```sh no-test: needs systemd
             or <!-- no-test: needs systemd --> on the line before the fence
  roff       .\\" no-test: needs systemd   (between the previous .EE and the .EX)
A marker without a reason is an error, as is an unclosed block.

Run on the default files, it also checks that HACKING.md's layout names every
folder and that the README's table lists every JSON record the CLI prints.

A failure names the file and line of the command that failed and shows the
session's output. Usage:
  doc_examples.py --source-dir DIR --snapscan FILE --arraysim FILE [--keep] [FILE...]
(FILE defaults to README.md, HACKING.md and man/*.1 man/*.5 below DIR.)
"""

import argparse
import glob
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True

# What an example says -> what it means in the scratch root. Applied as plain
# text, longest first. {root}: the scratch root; {ifs}: the directory arraysim
# serves as /ifs; {port}: the runner's arraysim; {free_port}: a free port for an
# arraysim an example starts itself; {source}: the source tree.
PLACEHOLDERS = [
    ("sudo -E ", "", "the examples run as the runner's user"),
    ("sudo ", "", "the examples run as the runner's user"),
    ("/etc/snapscan", "{root}/etc/snapscan", "configuration (SNAPSCAN_CONFIG_DIR)"),
    ("/var/lib/snapscan", "{root}/var/lib/snapscan", "state and results (SNAPSCAN_STATE_DIR)"),
    ("/var/log/snapscan", "{root}/var/log/snapscan", "logs (SNAPSCAN_LOG_DIR)"),
    ("/run/lock/snapscan", "{root}/run/lock/snapscan", "locks (SNAPSCAN_LOCK_DIR)"),
    ("/var/lib/node_exporter", "{root}/var/lib/node_exporter", "metrics files"),
    ("/var/lib/prometheus/node-exporter", "{root}/var/lib/prometheus/node-exporter",
     "node_exporter's textfile directory"),
    ("/usr/share/doc/snapscan/examples", "{source}/deploy/examples", "the packaged examples"),
    ("/mnt/data", "{ifs}/data", "a share: an NFS mount of array:/ifs/data"),
    ("/mnt/projects", "{ifs}/projects", "a share: an NFS mount of array:/ifs/projects"),
    ("/mnt/home", "{ifs}/home", "a share: an NFS mount of array:/ifs/home"),
    ("array.example.com", "http://127.0.0.1:{port}", "the array of clients 1 and 12"),
    ("127.0.0.1:8080", "127.0.0.1:{free_port}", "an arraysim an example starts"),
    ("--port 8080", "--port {free_port}", "an arraysim an example starts"),
    ("/srv", "{root}/srv", "scratch directories of examples"),
    ("/backup", "{root}/backup", "mirrors"),
    ("/var/tmp", "{root}/var/tmp", "temporary files"),
    ("/var/empty", "{root}/var/empty", "an empty directory"),
    ("/tmp", "{root}/tmp", "temporary files"),
]
# The configuration every file starts with: clients 1 and 12 on the runner's
# arraysim, the shares of the table mounted from it.
USER, PASSWORD = "backup", "doc-secret"
CLIENTS = (1, 12)
SHARES = ("data", "projects", "home")
# Blocks of one file share one session; bound, so that a hung example fails.
FILE_TIMEOUT_SECONDS = 120

FENCE = re.compile(r"^(\s*)(```+|~~~+)\s*(.*)$")
NO_TEST = re.compile(r"no-test:\s*(.*?)\s*(-->)?\s*$")


class Block:
    def __init__(self, path, first_line, lines, skip=None):
        self.path, self.first_line, self.lines, self.skip = path, first_line, lines, skip

    def where(self, offset=0):
        return f"{self.path}:{self.first_line + offset}"


def markdown_blocks(path, text, errors):
    lines = text.split("\n")
    blocks, i = [], 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        indent, fence, info = m.groups()
        start = i
        i += 1
        body = []
        while i < len(lines) and not (lines[i].strip().startswith(fence) and
                                      lines[i].strip().strip(fence[0]) == ""):
            body.append(lines[i])
            i += 1
        if i == len(lines):
            errors.append(f"{path}:{start + 1}: the block is not closed")
            break
        i += 1
        words = info.split()
        if not words or words[0] not in ("sh", "bash"):
            continue
        skip = None
        marker = NO_TEST.search(info)
        if marker is None:
            previous = start - 1
            while previous >= 0 and not lines[previous].strip():
                previous -= 1
            if previous >= 0 and lines[previous].strip().startswith("<!--"):
                marker = NO_TEST.search(lines[previous])
        if marker is not None:
            skip = marker.group(1)
            if not skip:
                errors.append(f"{path}:{start + 1}: no-test without a reason")
                continue
        body = [line[len(indent):] if line.startswith(indent) else line for line in body]
        blocks.append(Block(path, start + 2, body, skip))
    return blocks


def unroff(line):
    line = re.sub(r"\\f[BIRP]|\\f\(..|\\&", "", line)
    line = line.replace("\\(aq", "'").replace("\\(dq", '"').replace("\\-", "-")
    line = line.replace("\\e", "\\").replace("\\\\", "\\").replace("\\ ", " ")
    return line


def man_blocks(path, text, errors):
    lines = text.split("\n")
    blocks, in_examples, marker, i = [], False, None, 0
    while i < len(lines):
        line = lines[i]
        if line.startswith(".SH"):
            in_examples = line.split(None, 1)[1:] == ["EXAMPLES"]
            marker = None
        elif in_examples and line.startswith('.\\"'):
            found = NO_TEST.search(line)
            if found is not None:
                marker = found.group(1)
                if not marker:
                    errors.append(f"{path}:{i + 1}: no-test without a reason")
        elif in_examples and line.startswith(".EX"):
            start, body = i, []
            i += 1
            while i < len(lines) and not lines[i].startswith(".EE"):
                body.append("" if lines[i].startswith('.\\"') else unroff(lines[i]))
                i += 1
            if i == len(lines):
                errors.append(f"{path}:{start + 1}: the example is not closed (.EE)")
                break
            if marker != "":
                blocks.append(Block(path, start + 2, body, marker))
            marker = None
        i += 1
    return blocks


def free_port():
    """A free port for an arraysim an example starts on a fixed port: below the
    kernel's ephemeral range, which port 0 and outgoing connections draw from,
    so that nothing takes it between this check and the example."""
    try:
        low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    for _ in range(100):
        port = random.randrange(10000, max(low, 10001))
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port below the ephemeral range")


def substitute(text, values):
    # One pass: a replacement is never replaced again (the scratch root may
    # itself lie below /tmp).
    # A path matches whole only: /tmp, not /tmpfiles or /usr/lib/tmp.
    meant = {said: text.format(**values) for said, text, _ in PLACEHOLDERS}
    said = sorted(meant, key=len, reverse=True)
    pattern = "|".join((r"(?<![\w.~/-])" if s.startswith("/") else "") + re.escape(s) +
                       (r"(?![\w.-])" if re.match(r".*\w$", s) else "") for s in said)
    return re.sub(pattern, lambda m: meant[m.group(0)], text)


def start_arraysim(arraysim, ifs, work):
    port_file = os.path.join(work, "arraysim.port")
    log = open(os.path.join(work, "arraysim.log"), "w")
    process = subprocess.Popen([arraysim, "--root", ifs, "--port", "0", "--port-file", port_file,
                                "--user", USER, "--password", PASSWORD],
                               stdout=log, stderr=subprocess.STDOUT)
    for _ in range(200):
        if os.path.exists(port_file) and open(port_file).read().strip():
            return process, int(open(port_file).read())
        if process.poll() is not None:
            break
        time.sleep(0.05)
    process.kill()
    raise RuntimeError("arraysim did not start: " + open(log.name).read())


def scratch_root(args, work):
    """The scratch root: the directories of the table, the configuration,
    the mount table and PATH."""
    root = os.path.join(work, "root")
    ifs = os.path.join(root, "ifs")
    for d in ("etc/snapscan", "var/lib/snapscan", "var/log/snapscan", "run/lock/snapscan",
              "var/tmp", "var/empty", "tmp", "bin", "home"):
        os.makedirs(os.path.join(root, d), mode=0o700, exist_ok=True)
    for share in SHARES:
        os.makedirs(os.path.join(ifs, share))
        with open(os.path.join(ifs, share, "readme.txt"), "w") as out:
            out.write(f"the share {share}\n")
    os.symlink(os.path.abspath(args.snapscan), os.path.join(root, "bin", "snapscan"))
    os.symlink(os.path.abspath(args.arraysim), os.path.join(root, "bin", "arraysim"))
    return root, ifs


def write_configuration(root, ifs, port):
    old = os.umask(0o077)
    with open(os.path.join(root, "etc/snapscan/credentials.ini"), "w") as out:
        for client in CLIENTS:
            out.write(f"[client {client}]\nfileServer = http://127.0.0.1:{port}\n"
                      f"user = {USER}\npassword = {PASSWORD}\n\n")
    with open(os.path.join(root, "etc/snapscan/settings.ini"), "w") as out:
        out.write("[~FileSystemAgent]\nIsilonChangeListGenerationWaitTime = 30\n")
    with open(os.path.join(root, "mounts"), "w") as out:
        for share in SHARES:
            out.write(f"127.0.0.1:/ifs/{share} {ifs}/{share} nfs rw,vers=3 0 0\n")
    os.umask(old)


def session_script(blocks, values, status_file):
    """One bash script of the file's runnable blocks; returns it and the map
    from its line numbers to the blocks' source lines."""
    lines = [
        "set -eE -o pipefail",
        f"exec 9>>'{status_file}'",
        "trap 'echo \"fail $LINENO $?\" >&9; exit 1' ERR",
    ]
    where = {}
    for n, block in enumerate(blocks):
        if block.skip is not None:
            continue
        lines.append(f"echo 'begin {n}' >&9")
        for offset, text in enumerate(substitute("\n".join(block.lines), values).split("\n")):
            lines.append(text)
            where[len(lines)] = block.where(offset)
        lines.append(f"echo 'end {n}' >&9")
    return "\n".join(lines) + "\n", where


def run_file(path, blocks, args):
    """Runs one file's blocks; returns the failures as text."""
    if all(b.skip is not None for b in blocks):
        return []
    work = tempfile.mkdtemp(prefix="snapscan-doctest.")
    sim = None
    session = None
    try:
        root, ifs = scratch_root(args, work)
        sim, port = start_arraysim(args.arraysim, ifs, work)
        write_configuration(root, ifs, port)
        values = {"root": root, "ifs": ifs, "port": port, "free_port": free_port(),
                  "source": os.path.abspath(args.source_dir)}
        status_file = os.path.join(work, "status")
        script, where = session_script(blocks, values, status_file)
        with open(os.path.join(work, "session.sh"), "w") as out:
            out.write(script)
        env = dict(os.environ)
        for name in ("SNAPSCAN_PLUGIN", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"):
            env.pop(name, None)
        env.update({
            "PATH": os.path.join(root, "bin") + ":" + env.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(root, "home"),
            "TMPDIR": os.path.join(root, "tmp"),
            "SNAPSCAN_CONFIG_DIR": os.path.join(root, "etc/snapscan"),
            "SNAPSCAN_STATE_DIR": os.path.join(root, "var/lib/snapscan"),
            "SNAPSCAN_LOG_DIR": os.path.join(root, "var/log/snapscan"),
            "SNAPSCAN_LOCK_DIR": os.path.join(root, "run/lock/snapscan"),
            "SNAPSCAN_MOUNT_TABLE": os.path.join(root, "mounts"),
            "EDITOR": "true",
        })
        output_path = os.path.join(work, "output")
        with open(output_path, "w") as output:
            # A session of its own, so that what its examples start in the
            # background (an arraysim) goes with it.
            session = subprocess.Popen(["bash", os.path.join(work, "session.sh")], cwd=root,
                                       env=env, stdin=subprocess.DEVNULL, stdout=output,
                                       stderr=subprocess.STDOUT, start_new_session=True)
            try:
                status = session.wait(timeout=FILE_TIMEOUT_SECONDS)
            except subprocess.TimeoutExpired:
                status = None
        records = open(status_file).read().split("\n") if os.path.exists(status_file) else []
        ended = {int(r.split()[1]) for r in records if r.startswith("end ")}
        begun = [int(r.split()[1]) for r in records if r.startswith("begin ")]
        failures = []
        runnable = [n for n, b in enumerate(blocks) if b.skip is None]
        for n in runnable:
            if n in ended:
                print(f"ok       {blocks[n].where()}")
        if status == 0 and set(runnable) <= ended:
            return []
        failed_at = [r.split() for r in records if r.startswith("fail ")]
        if status is None:
            place = blocks[begun[-1]].where() if begun else path
            failures.append(f"{place}: the examples did not end within {FILE_TIMEOUT_SECONDS} s")
        elif failed_at:
            line, code = int(failed_at[0][1]), failed_at[0][2]
            failures.append(f"{where.get(line, path)}: the example failed (exit {code})")
        else:
            place = blocks[begun[-1]].where() if begun else path
            failures.append(f"{place}: the example exited with status {status}")
        failures[-1] += "\n--- output of the session:\n" + open(output_path).read()[-6000:]
        return failures
    finally:
        if session is not None:
            try:
                os.killpg(session.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            session.wait()
        if sim is not None:
            sim.terminate()
            sim.wait()
        if args.keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


# The folders HACKING.md's layout must name, one line each; below these,
# folders of data named by their parent's line.
LAYOUT_ROOTS = ("host", "common", "snapclient", "platform", "tools", "tests", "bench", "cmake",
                "completion", "deploy", "debian", "scripts", "man")
LAYOUT_DATA = ("tests/fuzz/corpus/", "tests/fuzz/regressions/")


def layout_errors(source_dir):
    text = open(os.path.join(source_dir, "HACKING.md"), encoding="utf-8").read()
    section = re.search(r"^## Layout\n(.*?)^## ", text, re.S | re.M)
    if section is None:
        return ["HACKING.md: no section \"## Layout\""]
    named = {line.split()[0] for line in section.group(1).split("\n") if line.strip()}
    errors = []
    for root in LAYOUT_ROOTS:
        for folder, dirs, _ in os.walk(os.path.join(source_dir, root)):
            dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "__pycache__")
            relative = os.path.relpath(folder, source_dir) + "/"
            if relative.startswith(LAYOUT_DATA) and relative not in LAYOUT_DATA:
                continue
            if relative not in named:
                errors.append(f"HACKING.md: the layout does not name {relative}")
    return errors


def json_event_errors(source_dir):
    """Every JSON record the CLI prints has its row in the README's table."""
    emitted = set()
    for name in glob.glob(os.path.join(source_dir, "tools", "snapscan", "*.cpp")):
        emitted |= set(re.findall(r'"event",\s*"(\w+)"', open(name, encoding="utf-8").read()))
    if len(emitted) < 10:
        return ["tools/snapscan: the JSON records could not be found (is the pattern in "
                "tests/docs/doc_examples.py still how they are made?)"]
    readme = open(os.path.join(source_dir, "README.md"), encoding="utf-8").read()
    rows = {m for line in readme.split("\n") if line.startswith("| `")
            for m in re.findall(r"`(\w+)`", line.split("|")[1])}
    return [f"README.md: the JSON record \"{e}\" the CLI prints is not in the table of records"
            for e in sorted(emitted - rows)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--snapscan", required=True)
    parser.add_argument("--arraysim", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the scratch roots")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    files = args.files or (["README.md", "HACKING.md"] +
                           sorted(glob.glob(os.path.join(args.source_dir, "man", "*.[1-8]"))))
    errors, failures, ran, skipped = [], [], 0, 0
    if not args.files:
        errors += layout_errors(args.source_dir) + json_event_errors(args.source_dir)
    for name in files:
        path = name if os.path.isabs(name) else os.path.join(args.source_dir, name)
        shown = os.path.relpath(path, args.source_dir)
        text = open(path, encoding="utf-8").read()
        extract = man_blocks if re.search(r"\.[1-8]$", path) else markdown_blocks
        blocks = extract(shown, text, errors)
        for block in blocks:
            if block.skip is not None:
                print(f"no-test  {block.where()}: {block.skip}")
        skipped += sum(b.skip is not None for b in blocks)
        ran += sum(b.skip is None for b in blocks)
        failures += run_file(shown, blocks, args)
    for message in errors + failures:
        print("FAILED   " + message)
    print(f"doc examples: {ran} run, {skipped} marked no-test, "
          f"{len(errors) + len(failures)} failed")
    return 1 if errors or failures else 0


if __name__ == "__main__":
    sys.exit(main())
