"""scripts/install-deps as a fresh or half-set-up machine meets it, without touching this machine.

Each case runs a copy of the script and its package list (scripts/debian-packages, which the cases read
too) in a scratch repository with stand-ins for dpkg-query, apt-get, sudo, id, node and npm first on PATH
(and only the plain tools beside them), then checks what was asked of apt-get and npm and how the script
ended. The stand-ins keep a small fake package database: apt-get "installs" by writing to it, and
installing nodejs puts a Node 18 in /usr/bin's stand-in, which comes after any Node of the user's own on
PATH, as on a real machine.
"""
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.environ.get("ZU_INSTALL_DEPS", os.path.join(HERE, "..", "..", "scripts", "install-deps"))
# The one list of packages, which the script reads beside itself and these cases read too.
PACKAGES = os.path.join(os.path.dirname(SCRIPT), "debian-packages")


def listed_packages(path=PACKAGES):
    with open(path) as f:
        return [p for line in f for p in line.split("#", 1)[0].split()]


# Real tools the script may use; everything else it finds on PATH is a stand-in.
TOOLS = ["bash", "env", "awk", "grep", "sed", "cmp", "cp", "rm", "mkdir", "mktemp", "dirname", "cat", "chmod", "ln", "git"]

DPKG_QUERY = r"""#!/bin/bash
# Logs the packages asked about; answers as dpkg-query -W does, with exit 1 when any is unknown.
names=()
for arg in "$@"; do [[ $arg == -* ]] || names+=("$arg"); done
echo "dpkg-query ${names[*]}" >> "$FAKE/calls"
status=0
for arg in "${names[@]}"; do
    if [[ -f $FAKE/dpkg/$arg ]]; then
        echo "$arg $(<"$FAKE/dpkg/$arg")"
    else
        echo "dpkg-query: no packages found matching $arg" >&2
        status=1
    fi
done
exit $status
"""

APT_GET = r"""#!/bin/bash
echo "apt-get $* [DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}]" >> "$FAKE/calls"
if [[ $1 == update ]]; then
    if [[ -f $FAKE/update-fails ]]; then
        echo "E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving 'deb.debian.org'" >&2
        exit 100
    fi
    exit 0
fi
shift
wanted=()
for arg in "$@"; do [[ $arg == -* ]] || wanted+=("$arg"); done
for p in $(<"$FAKE/unknown"); do
    if [[ " ${wanted[*]} " == *" $p "* ]]; then
        echo "E: Unable to locate package $p" >&2
        exit 100
    fi
done
for p in "${wanted[@]}"; do
    echo installed > "$FAKE/dpkg/$p"
    # Debian's nodejs and npm land in /usr/bin.
    if [[ $p == nodejs || $p == npm ]]; then
        cp "$FAKE/debian-$p" "$FAKE/usr-bin/${p/nodejs/node}"
    fi
done
"""

# Like sudo's env_reset: what the caller put in the environment does not reach the command.
SUDO = r"""#!/bin/bash
echo "sudo $*" >> "$FAKE/calls"
exec env -i PATH="$PATH" FAKE="$FAKE" "$@"
"""

ID = r"""#!/bin/bash
[[ $1 == -u ]] && cat "$FAKE/uid"
"""

NPM = r"""#!/bin/bash
echo "npm $* in ${PWD#$FAKE/repo/}" >> "$FAKE/calls"
[[ $1 == ci ]] && mkdir -p node_modules
exit 0
"""


def node(version):
    return "#!/bin/bash\necho %s\n" % version


def write(path, text, executable=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if executable:
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


class Machine:
    """A scratch repository holding the script, and a PATH of stand-ins."""

    def __init__(self, root, installed=(), states=None, uid=0, sudo=True, own_node=None, unknown=(),
                 update_fails=False, package_list=True):
        self.root = root
        self.fake = os.path.join(root, "fake")
        for name in ("tools", "local-bin", "usr-bin", "dpkg"):
            os.makedirs(os.path.join(self.fake, name))
        tools = os.path.join(self.fake, "tools")
        for tool in TOOLS:
            os.symlink(shutil.which(tool), os.path.join(tools, tool))
        write(os.path.join(tools, "dpkg-query"), DPKG_QUERY, True)
        write(os.path.join(tools, "apt-get"), APT_GET, True)
        write(os.path.join(tools, "id"), ID, True)
        if sudo:
            write(os.path.join(tools, "sudo"), SUDO, True)
        write(os.path.join(self.fake, "debian-nodejs"), node("v18.20.4"), True)
        write(os.path.join(self.fake, "debian-npm"), NPM, True)
        write(os.path.join(self.fake, "uid"), "%d\n" % uid)
        write(os.path.join(self.fake, "unknown"), "".join(p + "\n" for p in unknown))
        if update_fails:
            write(os.path.join(self.fake, "update-fails"), "")
        for p in installed:
            write(os.path.join(self.fake, "dpkg", p), "installed")
            if p in ("nodejs", "npm"):
                shutil.copy(os.path.join(self.fake, "debian-" + p),
                            os.path.join(self.fake, "usr-bin", "node" if p == "nodejs" else p))
        for p, state in (states or {}).items():
            write(os.path.join(self.fake, "dpkg", p), state)
        if own_node:
            # A Node of the user's own (with its npm), ahead of /usr/bin on PATH.
            write(os.path.join(self.fake, "local-bin", "node"), node(own_node), True)
            write(os.path.join(self.fake, "local-bin", "npm"), NPM, True)

        self.repo = os.path.join(self.fake, "repo")
        os.makedirs(os.path.join(self.repo, "scripts"))
        shutil.copy(SCRIPT, os.path.join(self.repo, "scripts", "install-deps"))
        if package_list:
            shutil.copy(PACKAGES, os.path.join(self.repo, "scripts", "debian-packages"))
        for lock in ("ui/package-lock.json", "tests/e2e/package-lock.json"):
            write(os.path.join(self.repo, lock), '{"lockfileVersion": 3}\n')
        subprocess.run(["git", "init", "-q", self.repo], check=True)
        subprocess.run(["git", "-C", self.repo, "add", "."], check=True)

    def run(self):
        calls = os.path.join(self.fake, "calls")
        if os.path.exists(calls):
            os.remove(calls)
        env = {
            "PATH": ":".join(os.path.join(self.fake, d) for d in ("local-bin", "tools", "usr-bin")),
            "FAKE": self.fake,
            "HOME": self.root,
            "LC_ALL": "C",
        }
        done = subprocess.run([shutil.which("bash"), os.path.join(self.repo, "scripts", "install-deps")],
                              env=env, capture_output=True, text=True, timeout=60)
        self.calls = []
        if os.path.exists(calls):
            with open(calls) as f:
                self.calls = f.read().splitlines()
        return done

    def listed(self):
        """The packages the script knows, as it handed them to dpkg-query."""
        query = [c for c in self.calls if c.startswith("dpkg-query ")]
        return query[0].split()[1:]

    def asked(self, verb):
        return [c for c in self.calls if c.startswith(verb)]


def installed_packages(call):
    """The packages of an apt-get install call as the stand-in logged it."""
    words = call.split(" [")[0].split()
    return [w for w in words[words.index("install") + 1:] if not w.startswith("-")]


NPM_CI = ["npm ci --no-audit --no-fund --loglevel=error in tests/e2e",
          "npm ci --no-audit --no-fund --loglevel=error in ui"]


class InstallDepsTest(unittest.TestCase):
    def machine(self, **kwargs):
        root = tempfile.mkdtemp(prefix="zu-install-deps.")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        return Machine(root, **kwargs)

    def all_packages(self):
        packages = listed_packages()
        self.assertIn("chromium", packages)
        return packages

    def test_installs_exactly_what_is_missing(self):
        everything = self.all_packages()
        absent = ["chromium", "libgtk-3-dev", "xvfb"]
        cases = [
            # name, machine, packages apt-get must be asked for, sudo expected
            ("fresh machine, nothing at all", dict(), everything, False),
            ("some absent, a Node 20 of the user's own",
             dict(installed=[p for p in everything if p not in absent + ["nodejs", "npm"]], own_node="v20.20.2"),
             absent, False),
            ("removed packages keep their configuration, not their files",
             dict(installed=[p for p in everything if p not in ("curl", "dunst")],
                  states={"curl": "config-files", "dunst": "half-installed"}),
             ["dunst", "curl"], False),
            ("not root: through sudo",
             dict(installed=[p for p in everything if p != "chromium"], uid=1000), ["chromium"], True),
            ("Node and npm only from Debian's packages",
             dict(installed=[p for p in everything if p not in ("nodejs", "npm")]), ["nodejs", "npm"], False),
            # A developer's desktop has the accessibility bus; a plain Debian does not, and no package
            # that building or the program needs brings it (gir1.2-atspi-2.0 does not either).
            ("a package only the tests use, which nothing else pulls in",
             dict(installed=[p for p in everything if p != "at-spi2-core"]), ["at-spi2-core"], False),
        ]
        for name, setup, expected, via_sudo in cases:
            with self.subTest(name):
                m = self.machine(**setup)
                done = m.run()
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(m.listed(), everything)
                apt = [c for c in m.calls if c.startswith("apt-get install")]
                self.assertEqual(len(apt), 1, m.calls)
                self.assertEqual(sorted(installed_packages(apt[0])), sorted(expected))
                self.assertIn("-y", apt[0].split())
                self.assertTrue(apt[0].endswith("[DEBIAN_FRONTEND=noninteractive]"), apt[0])
                self.assertEqual(len(m.asked("apt-get update")), 1, m.calls)
                self.assertLess(m.calls.index(m.asked("apt-get update")[0]), m.calls.index(apt[0]))
                # Both apt-get calls go through sudo, or neither does.
                self.assertEqual(len(m.asked("sudo ")), 2 if via_sudo else 0, m.calls)
                self.assertEqual(sorted(m.asked("npm ")), NPM_CI)

    def test_nothing_missing_asks_nothing(self):
        everything = self.all_packages()
        cases = [
            ("every package", dict(installed=everything)),
            # Node and npm from elsewhere: Debian's nodejs and npm are not wanted beside them.
            ("a Node 18 of the user's own",
             dict(installed=[p for p in everything if p not in ("nodejs", "npm")], own_node="v18.0.0")),
        ]
        for name, setup in cases:
            with self.subTest(name):
                m = self.machine(**setup)
                done = m.run()
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(m.asked("apt-get") + m.asked("sudo"), [])
                self.assertEqual(sorted(m.asked("npm ")), NPM_CI)
                # The lock files did not change: the second run installs nothing at all.
                again = m.run()
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertEqual(m.asked("apt-get") + m.asked("npm "), [])

    def test_failures_say_which_packages_and_why(self):
        everything = self.all_packages()
        some = [p for p in everything if p not in ("chromium", "trayer")]
        cases = [
            # name, machine, words the message must hold, whether apt-get install was asked
            ("a package apt does not know", dict(installed=some, unknown=["trayer"]),
             ["trayer chromium", "E: Unable to locate package trayer"], True),
            ("no network for apt-get update", dict(installed=some, update_fails=True),
             ["trayer chromium", "Temporary failure resolving"], False),
            ("not root and no sudo", dict(installed=some, uid=1000, sudo=False),
             ["trayer chromium", "root"], False),
            ("a checkout without the package list", dict(installed=everything, package_list=False),
             ["scripts/debian-packages is missing"], False),
            # Debian's Node goes to /usr/bin, behind the old one that stays first on PATH.
            ("a Node older than 18 first on PATH",
             dict(installed=[p for p in everything if p not in ("nodejs", "npm")], own_node="v16.20.2"),
             ["v16.20.2", "Node.js 18 or later"], True),
        ]
        for name, setup, words, installed in cases:
            with self.subTest(name):
                m = self.machine(**setup)
                done = m.run()
                self.assertNotEqual(done.returncode, 0)
                for word in words:
                    self.assertIn(word, done.stderr)
                self.assertEqual(bool(m.asked("apt-get install")), installed, m.calls)
                self.assertEqual(m.asked("npm "), [], "npm ci runs only once the packages are in")


if __name__ == "__main__":
    unittest.main()
