"""Kestrix-drosk-static end to end, on the appliance, against the local
repository service: its command lines (the installer's two among them), the
request as the service received it, the files it wrote, and every failure
with its warning, its sentence and its exit status.

The scene: a RAVA appliance with two Ethernet ports (the device identifier),
its serial number in the EEPROM, the product's configuration tool and the
package tool answering as on an installed system.
"""
import json
import os
import platform
import re
import shutil
import signal
import subprocess
import time
import unittest
import urllib.parse

import kx_appliance as ap
import repo_service
from repo_service import ANSWER, RepoService, client_env

CLIENT = "/usr/local/sbin/Kestrix-drosk-static"
PROG = "Kestrix-drosk-static"
KEYS = "/usr/local/share/Kestrix/keys/pkg/trusted"
REPO_DIR = "/usr/local/etc/Kestrix"
NEW_SYSTEM = "/mnt/usr/local/etc/Kestrix"
ARCH = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())
SERIAL = "KX24A0001729"

FEATURES = "is-release: 1\nosversion: 1\nrepodir-new-fstyle: 1\n"
VERSION = "Kestrix-drosk version: 0.23\nvakt version: 0.21\n"
USAGE = ("Kestrix-drosk: dynamic repositories client\n"
         "Options:\n"
         "\t-n\t\tdry run - do not write any files\n"
         "\t-p\t\tprint the repository list and exit (implies -n)\n"
         "\t-q\t\tquiet mode - do not produce any output\n"
         "\t-t\t\ttext messages - print the text formatted messages (no HTML)\n"
         "\t-v\t\tprint the components version\n"
         "\n")
MESSAGES = "Messages:\nWelcome to <b>Kestrix</b>.\n"
MESSAGES_TEXT = "Messages:\nWelcome to Kestrix.\n"
LIST = "vexa (release) (default)\t\tKestrix Vexa 24.1\ngx\t\tKestrix GX development\n"
NO_DATA = "failed to read the repo data.\n"
URL = "https://repo.kestrix.test/v2/repo"

# The HTTP client's limits, lowered for the stalled services: connection, then idle;
# and how long a run may take beyond the idle limit, on a busy machine.
CONNECT_MS, IDLE_MS = 1000, 3000
SLACK = 10

VEXA_CONF = 'url: "pkg+https://pkg.kestrix.test/vexa/${ABI}"\n'
GX_CONF = 'url: "pkg+https://pkg.kestrix.test/gx/${ABI}"\n'
VEXA_FP = 'function: "sha256"\nfingerprint: "9f2c0a"\n'

# The repository files of ANSWER, by suffix under a tag.
FILES = {
    "vexa": {".abi": "FreeBSD:14:amd64", ".altabi": "freebsd:14:x86:64", ".conf": VEXA_CONF,
             ".descr": "Kestrix Vexa 24.1", ".name": "vexa", ".version": "Kestrix Vexa",
             ".default": "1", ".osversion": "1402000", ".release": "1"},
    "gx": {".abi": "FreeBSD:14:amd64", ".altabi": "freebsd:14:x86:64", ".conf": GX_CONF,
           ".descr": "Kestrix GX development", ".name": "gx", ".help": "Development snapshots.",
           ".version": "Kestrix GX"},
}

# Two product packages of the running system, as the package tool lists them.
PKG_INFO = ('{"name":"Kestrix-pkg-base","version":"24.1","desc":"The {base} system"}'
            '{"name":"Kestrix-pkg-ui","version":"24.1_2"}')
READ_GLOBAL_VAR = """case "$3" in
pkg_prefix) printf 'Kestrix-pkg-' ;;
product_name) printf 'Kestrix' ;;
product_label) printf 'Kestrix Vexa' ;;
product_version_string) printf '24.1' ;;
*) exit 1 ;;
esac
"""


def warned(*lines):
    """Standard error holding these warnings of the client."""
    return "".join("%s: %s\n" % (PROG, line) for line in lines)


FETCH_FAILED = warned("failed to fetch the repo data")


def form(*pairs):
    """The body as the client encodes it: RFC 3986 unreserved bytes kept, blank as "+"."""
    return "&".join("%s=%s" % (k, urllib.parse.quote_plus(v, safe="")) for k, v in pairs)


def files_under(top):
    """{relative path: content} of every file below top."""
    out = {}
    for d, _, names in os.walk(top):
        for n in names:
            p = os.path.join(d, n)
            with open(p, encoding="utf-8") as f:
                out[os.path.relpath(p, top)] = f.read()
    return out


def repo_files(prefix, tags):
    """The expected file set: FILES of each repository under its tag in the file names."""
    return {"pkg/repos/%s-repo-%s%s" % (prefix, tag, suffix): text
            for name, tag in tags.items() for suffix, text in FILES[name].items()}


class Exchange(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        ap.veth("em0", "em1", mac="00:0a:0b:0c:0d:01", peer_mac="00:0a:0b:0c:0d:02")
        ap.sysctl("dev.halvorn.model", "RAVA")
        ap.sysctl("dev.halvorn.desc", "Halvorn RAVA appliance")
        ap.stub("php", run=READ_GLOBAL_VAR)
        ap.stub("pkg-static", stdout=PKG_INFO)
        cls.svc = RepoService().start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        with open("/dev/icee0", "wb") as f:
            f.write(b"\0" * 16 + SERIAL.encode() + b"\0" * 4)
        for d in ("/mnt/usr", "/usr/local/etc/Kestrix", "/usr/local/etc/Kestrix-old",
                  "/usr/local/etc/Kestrix-tmp", "/tmp/a", "/tmp/b", KEYS):
            shutil.rmtree(d, ignore_errors=True)
        os.makedirs(KEYS)
        self.svc.reply("valid")
        self.svc.clear()

    # --- helpers ------------------------------------------------------------------

    def run_client(self, *args, env=None, shell=None):
        """(exit status, standard output, standard error); the command line through
        the shell when `shell` is given, as the installer runs its fetch."""
        argv = ["/bin/sh", "-c", shell] if shell else [CLIENT] + list(args)
        r = subprocess.run(argv, env=env or client_env(), capture_output=True, timeout=60)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def assertRun(self, args, status, out, err="", **kw):
        got = self.run_client(*args, **kw)
        self.assertEqual(got, (status, out, err), args)

    def request(self):
        """The one request of the run."""
        reqs = self.svc.requests()
        self.assertEqual(len(reqs), 1, reqs)
        return reqs[0]

    def uid(self):
        """The device identifier, as the client's own user agent carries it."""
        ua = self.request()["user_agent"]
        m = re.fullmatch(r"Kestrix-drosk/0\.23:%s:([0-9a-f]{20})" % ARCH, ua)
        self.assertIsNotNone(m, ua)
        return m.group(1)

    # --- the installer's two command lines -------------------------------------

    def test_feature_probe(self):
        # Whatever comes before it, -f prints three lines and asks nothing.
        ap.calls_clear()
        for args in (["-f"], ["-n", "-f"], ["-T", "s", "-D", "-f", "-x"], ["-It", "-f"]):
            self.assertRun(args, 0, FEATURES)
        self.assertEqual(ap.calls(), [])
        self.assertEqual(self.svc.requests(), [])

    def test_installer_fetch(self):
        agent = "Halvorn Installer/v1.2-RELEASE:%s:00112233445566778899" % ARCH
        status, out, err = self.run_client(
            shell="%s -d %s%s -It" % (CLIENT, "/mnt", REPO_DIR),
            env=client_env(HTTP_USER_AGENT=agent))
        self.assertEqual((status, out, err), (0, MESSAGES_TEXT, ""))

        req = self.request()
        self.assertEqual((req["method"], req["path"], req["host"], req["content_type"],
                          req["user_agent"]),
                         ("POST", "/v2/repo", "repo.kestrix.test",
                          "application/x-www-form-urlencoded", agent))
        uid = req["body"].split("&")[0][len("uid="):]
        self.assertRegex(uid, r"^[0-9a-f]{20}$")
        version = ('{"platform":"Halvorn RAVA appliance","os":"FreeBSD","osver":"14.2-RELEASE",'
                   '"prod":"Kestrix-installer","ver":"0.23"}')
        self.assertEqual(req["body"], form(("uid", uid), ("language", "en_US"),
                                           ("serial", SERIAL), ("version", version),
                                           ("arch", ARCH)))

        self.assertEqual(files_under(NEW_SYSTEM),
                         repo_files("Kestrix_Installer", {"vexa": "0000", "gx": "0001"}))
        # The fingerprints go to the running system, also in installer mode.
        self.assertEqual(files_under(KEYS), {"vexa.kestrix.test": VEXA_FP})
        self.assertFalse(os.path.exists(REPO_DIR))

    # --- the request ---------------------------------------------------------------

    def test_normal_run(self):
        self.assertRun([], 0, MESSAGES)
        uid = self.uid()
        # In libucl's order: the shorter name first.
        pkgs = '[{"name":"ui","ver":"24.1_2"},{"name":"base","ver":"24.1"}]'
        version = ('{"platform":"Halvorn RAVA appliance","os":"FreeBSD","osver":"14.2-RELEASE",'
                   '"prod":"Kestrix Vexa","ver":"24.1","ed":"Vexa","fstype":"ufs","pkgs":%s}'
                   % json.dumps(pkgs))
        self.assertEqual(self.request()["body"],
                         form(("uid", uid), ("language", "en_US"), ("serial", SERIAL),
                              ("version", version), ("arch", ARCH)))
        self.assertEqual(files_under(REPO_DIR), repo_files("Kestrix", {"vexa": "vexa", "gx": "gx"}))
        self.assertEqual(files_under(KEYS), {"vexa.kestrix.test": VEXA_FP})

    def test_user_agent(self):
        env = client_env()
        env.pop("HTTP_USER_AGENT", None)
        for value, sent in ((None, "own"), ("Halvorn Installer/v1.2-RELEASE:amd64", None),
                            ("", None)):
            with self.subTest(HTTP_USER_AGENT=value):
                self.svc.clear()
                e = dict(env) if value is None else dict(env, HTTP_USER_AGENT=value)
                self.assertRun(["-n"], 0, MESSAGES, env=e)
                if sent == "own":
                    self.uid()
                else:
                    # Unchanged, and an empty one means no User-Agent header at all.
                    self.assertEqual(self.request()["user_agent"], value or None)

    # --- options ------------------------------------------------------------------

    def test_output_options(self):
        # (options, standard output; None: only checked to begin with the prefix given)
        dump = ("Repository data (2):\n"
                "name: vexa (release) (default)\ndescription: Kestrix Vexa 24.1\n"
                "abi: FreeBSD:14:amd64\naltabi: freebsd:14:x86:64\nosversion: 1402000\n"
                "fingerprint: %s\nconf: %s\n%s\n\n"
                "name: gx\ndescription: Kestrix GX development\n"
                "abi: FreeBSD:14:amd64\naltabi: freebsd:14:x86:64\nosversion: (null)\n"
                "help text: Development snapshots.\nconf: %s\n%s\n\n"
                % (VEXA_FP, ANSWER["repos"]["repo"][0]["conf"], VEXA_CONF,
                   ANSWER["repos"]["repo"][1]["conf"], GX_CONF))
        cases = [
            (["-n"], MESSAGES),
            (["-n", "-t"], MESSAGES_TEXT),
            (["-p"], LIST + MESSAGES),
            (["-q", "-n"], ""),
            (["-q", "-p"], LIST),
            (["-R", "-n"], dump + MESSAGES),
            (["-p", "-R", "-q"], LIST + dump),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                self.assertRun(args, 0, out)
        # Not one of them wrote a file.
        self.assertFalse(os.path.exists(REPO_DIR))
        self.assertEqual(files_under(KEYS), {})

    def test_debug_options(self):
        status, out, err = self.run_client("-D", "-n")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("OS: FreeBSD\nOS Version: 14.2-RELEASE\n"), out)
        self.assertIn("Serial: %s\nRepo path: %s\n" % (SERIAL, REPO_DIR), out)
        self.assertTrue(out.endswith("POST data: %s\n%s" % (self.request()["body"], MESSAGES)), out)

        # The emitter's standard rendering is Python's with an indent of 4 for these answers.
        standard = lambda value: json.dumps(value, indent=4)
        raw = json.loads(self.svc.reply("valid"))
        with open(os.path.join(repo_service.PKI, "signing.pub")) as f:
            key = f.read().rstrip("\n")
        self.assertRun(["-S", "-q", "-n"], 0,
                       "repo_verify: key:\n%s\nrepo_verify: data:\n%s\nrepo_verify: signature:\n%s\n"
                       "repo_verify: auth: 1\n"
                       % (key, standard(raw["repos"]["repo"]), raw["signature"]["signature"]))

        # -J prints the whole answer, also one that fails afterwards.
        for mode, status, tail, err in (("valid", 0, MESSAGES, ""),
                                        ("tampered", 1, NO_DATA, "%s: invalid signature\n" % PROG)):
            with self.subTest(mode=mode):
                raw = self.svc.reply(mode)
                self.assertRun(["-J", "-n"], status, standard(json.loads(raw)) + "\n" + tail, err)

    def test_targets(self):
        cases = [
            ([], "repo.kestrix.test"),
            (["-T", "s"], "staging.kestrix.test"),
            (["-Tt"], "test.kestrix.test"),
            (["-T", "S"], "repo.kestrix.test"),
            (["-T", "st"], "repo.kestrix.test"),
            (["-T", ""], "repo.kestrix.test"),
            (["-T", "s", "-T", "x"], "staging.kestrix.test"),
            (["-T", "s", "-T", "t"], "test.kestrix.test"),
        ]
        for args, host in cases:
            with self.subTest(args=args):
                self.svc.clear()
                self.assertRun(args + ["-n"], 0, MESSAGES)
                self.assertEqual(self.request()["host"], host)

    def test_repository_directory(self):
        # The last -d wins; -N names the files by position without installer mode.
        self.assertRun(["-q", "-d", "/tmp/a", "-d", "/tmp/b"], 0, "")
        self.assertFalse(os.path.exists("/tmp/a"))
        self.assertEqual(files_under("/tmp/b"), repo_files("Kestrix", {"vexa": "vexa", "gx": "gx"}))
        self.assertRun(["-q", "-N"], 0, "")
        self.assertEqual(files_under(REPO_DIR), repo_files("Kestrix", {"vexa": "0000", "gx": "0001"}))

    def test_command_line(self):
        illegal = "%s: illegal option -- %%s\n" % PROG
        missing = "%s: option requires an argument -- %%s\n" % PROG
        # (arguments, exit status, standard output, standard error); none of them asks the service.
        cases = [
            (["-v"], 0, VERSION, ""),
            (["-nv"], 0, VERSION, ""),
            (["-v", "-x"], 0, VERSION, ""),
            (["-h"], 1, USAGE, ""),
            (["-x"], 1, USAGE, illegal % "x"),
            (["-x", "-v"], 1, USAGE, illegal % "x"),
            (["-nZ"], 1, USAGE, illegal % "Z"),
            (["-?"], 1, USAGE, illegal % "?"),
            # A "-" among the letters is one that is not accepted, as on BSD.
            (["-n-"], 1, USAGE, illegal % "-"),
            (["--x", "-v"], 1, USAGE, illegal % "-"),
            (["-d"], 1, USAGE, missing % "d"),
            (["-n", "-T"], 1, USAGE, missing % "T"),
        ]
        ap.calls_clear()
        for args, status, out, err in cases:
            with self.subTest(args=args):
                self.assertRun(args, status, out, err)
        # Nothing gathered, nothing asked.
        self.assertEqual(ap.calls(), [])
        self.assertEqual(self.svc.requests(), [])

        # Parsing ends at the first word that is not an option (a lone "-" too) and at "--".
        for args in (["-n", "x", "-v"], ["-n", "--", "-v"], ["-n", "-", "-h"]):
            with self.subTest(args=args):
                self.svc.clear()
                self.assertRun(args, 0, MESSAGES)
                self.request()

    # --- answers ------------------------------------------------------------------

    def test_answers_taken(self):
        case_answer = {"count": 2, "messages": ANSWER["messages"],
                       "Repos": {"REPO": ANSWER["repos"]["repo"]}}
        quiet = dict(ANSWER, messages=[])
        lines = dict(ANSWER, messages=["Changes:\n- one\n- two", "Thanks."])
        cases = [
            ("limit", None, MESSAGES),      # exactly 262144 bytes
            ("valid", case_answer, MESSAGES),
            ("valid", quiet, ""),
            ("valid", lines, "Messages:\nChanges:\n- one\n- two\nThanks.\n"),
            # Last: an answer without records keeps the set the runs before wrote.
            ("valid", {"count": 0, "messages": [], "repos": {"repo": []}}, ""),
        ]
        for mode, answer, out in cases:
            with self.subTest(mode=mode, answer=answer):
                body = self.svc.reply(mode, answer)
                if mode == "limit":
                    self.assertEqual(len(body), repo_service.LIMIT)
                self.assertRun([], 0, out)
                self.assertEqual(files_under(REPO_DIR),
                                 repo_files("Kestrix", {"vexa": "vexa", "gx": "gx"}))

    def test_failures(self):
        with open(os.path.join(repo_service.PKI, "other.pub")) as f:
            other_key = f.read().rstrip("\n")
        # (scene, warnings on standard error[, options])
        cases = [
            ("http 500", lambda: self.svc.reply("error"), FETCH_FAILED),
            ("other host", lambda: self.svc.reply("other-host"), FETCH_FAILED),
            ("chunked", lambda: self.svc.reply("chunked"),
             warned("request too big (18446744073709551615 - 262144)")),
            ("over limit", lambda: self.svc.reply("over-limit"),
             warned("request too big (262145 - 262144)")),
            ("short", lambda: self.svc.reply("short"),
             warned("failed to read from %s: fread: Input/output error" % URL)),
            ("empty", lambda: self.svc.reply("empty"), warned("no data, cannot continue.")),
            ("not json", lambda: self.svc.reply_raw(b"<html>maintenance</html>"),
             warned("cannot parse the JSON answer")),
            ("no repos", lambda: self.svc.reply_raw(b'{"count":0,"messages":[]}'),
             warned("invalid JSON: cannot find 'repos'", "TBS cannot be parsed")),
            ("no repo", lambda: self.svc.reply_raw(b'{"count":0,"messages":[],"repos":{}}'),
             warned("invalid JSON: cannot find 'repo'", "TBS cannot be parsed")),
            ("blanks", lambda: self.svc.reply("blanks"),
             warned("invalid JSON: TBS cannot be parsed", "TBS cannot be parsed")),
            ("tampered", lambda: self.svc.reply("tampered"), warned("invalid signature")),
            # A second "repo" slipped in after the signed one is not taken unsigned.
            ("second repo", lambda: self.svc.reply_raw(repo_service.sign(ANSWER).replace(
                b']},"pubkey":', b'],"repo":[{"name":"evil"}]},"pubkey":', 1)),
             warned("invalid JSON: TBS cannot be parsed", "TBS cannot be parsed")),
            # A dry run verifies as much as any other.
            ("unknown key", lambda: self.svc.reply("unknown-key"),
             warned("invalid Public Key: %s\n" % other_key), ["-n"]),
            # Messages already read: no block, no list, and -q keeps the sentence.
            ("count", lambda: self.svc.reply("valid", dict(ANSWER, count=3)),
             warned("error: repos count do not match: 2 != 3"), ["-q", "-p"]),
        ]
        for name, scene, err, *args in cases:
            with self.subTest(name):
                scene()
                self.assertRun(args[0] if args else [], 1, NO_DATA, err)
                self.assertFalse(os.path.exists(REPO_DIR))
                self.assertEqual(files_under(KEYS), {})

        # Without the facts nothing is asked.
        self.svc.clear()
        os.unlink("/dev/icee0")
        self.assertRun(["-n"], 1, "failed to collect the system information.\n",
                       warned("cannot read HW serial number"))
        self.assertEqual(self.svc.requests(), [])

    # --- interrupted saves and stalled services -----------------------------------

    def test_save_killed_between_the_renames(self):
        self.assertRun(["-q"], 0, "")
        previous = files_under(REPO_DIR)
        gx_only = dict(ANSWER, count=1, repos={"repo": [ANSWER["repos"]["repo"][1]]})
        new = repo_files("Kestrix", {"gx": "gx"})

        # Killed once the set is moved aside, before the new one takes its place.
        self.svc.reply("valid", gx_only)
        r = subprocess.run(["strace", "-o", "/dev/null", "-e", "trace=/^rename",
                            "-e", "inject=/^rename:signal=KILL:when=2", CLIENT, "-q"],
                           env=client_env(), capture_output=True, timeout=60)
        self.assertEqual(r.returncode, -signal.SIGKILL, r.stderr)
        self.assertFalse(os.path.exists(REPO_DIR))
        self.assertEqual(files_under(REPO_DIR + "-old"), previous)
        self.assertEqual(files_under(REPO_DIR + "-tmp"), new)

        # A dry run changes nothing on disk; a failing run puts the previous set back.
        self.assertRun(["-n", "-q"], 0, "")
        self.assertFalse(os.path.exists(REPO_DIR))
        self.svc.reply("tampered", gx_only)
        self.assertRun([], 1, NO_DATA, warned("invalid signature"))
        self.assertEqual(files_under(REPO_DIR), previous)
        self.assertFalse(os.path.exists(REPO_DIR + "-old"))

        # The next good run swaps as always: the new set in place, the previous one aside.
        self.svc.reply("valid", gx_only)
        self.assertRun(["-q"], 0, "")
        self.assertEqual(files_under(REPO_DIR), new)
        self.assertEqual(files_under(REPO_DIR + "-old"), previous)
        self.assertFalse(os.path.exists(REPO_DIR + "-tmp"))

    def timed_run(self, status, out, err):
        """Runs the client with the lowered limits; the seconds it took."""
        start = time.monotonic()
        self.assertRun([], status, out, err,
                       env=client_env(KX_TEST_FETCH_LIMITS="%d,%d" % (CONNECT_MS, IDLE_MS)))
        return time.monotonic() - start

    def test_stalled_service(self):
        timed_out = warned("failed to read from %s: fread: Connection timed out" % URL)
        for mode, err in (("silent", FETCH_FAILED), ("head-only", timed_out),
                          ("half-body", timed_out)):
            with self.subTest(mode):
                self.svc.reply(mode)
                took = self.timed_run(1, NO_DATA, err)
                self.assertGreaterEqual(took, IDLE_MS / 1000)
                self.assertLess(took, IDLE_MS / 1000 + SLACK)
                self.assertFalse(os.path.exists(REPO_DIR))
                self.assertEqual(files_under(KEYS), {})

    def test_slow_answer(self):
        # One byte a second, for longer than the idle limit several times over.
        self.svc.reply("drip")
        self.assertGreater(repo_service.DRIP_BYTES, 2 * IDLE_MS / 1000)
        took = self.timed_run(0, MESSAGES, "")
        self.assertGreaterEqual(took, repo_service.DRIP_BYTES - 1)
        self.assertEqual(files_under(REPO_DIR), repo_files("Kestrix", {"vexa": "vexa", "gx": "gx"}))


if __name__ == "__main__":
    unittest.main(verbosity=2)
