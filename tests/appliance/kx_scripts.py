"""The back-end script contract (backend-scripts.txt) for Python tests.

    problems = kx_scripts.check(call)      # [] when the call keeps the contract
    kx_scripts.status("Kestrix-config-decrypt", "wrong password")   # 2

The file's own header describes its lines.  tests/support/scripts.cpp reads
the same file for the C++ tests and must report the same problems.
"""

import os
import re
from dataclasses import dataclass, field

CONTRACT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "backend-scripts.txt")
DIR = "/usr/local/libexec/installer/backend/"


@dataclass
class Slot:
    text: str          # as the synopsis writes it, for messages
    flag: str = None   # None: a positional argument
    cls: str = None    # None: a flag without a value
    optional: bool = False
    repeat: bool = False


@dataclass
class Script:
    path: str
    by: str = ""
    output: str = ""
    status: list = field(default_factory=list)   # (code or None for "other", meaning)
    stdout: str = ""
    notes: list = field(default_factory=list)
    env: list = field(default_factory=list)      # (name, class, optional)
    forms: list = field(default_factory=list)    # lists of Slot


class Contract:
    def __init__(self, path=CONTRACT):
        self.values = {}
        self.env = []
        self.scripts = {}
        script = None
        with open(path) as f:
            for line in f:
                line = line.rstrip("\n")
                if not line.strip() or line.startswith("#"):
                    continue
                key, _, rest = line.partition(" ")
                rest = rest.strip()
                if key == "value":
                    name, _, regex = rest.partition(" ")
                    self.values[name] = regex.strip()
                elif key == "script":
                    script = Script(rest)
                    self.scripts[os.path.basename(rest)] = script
                elif key == "env":
                    (script.env if script else self.env).append(_env_item(rest))
                elif key == "by":
                    script.by = rest
                elif key == "output":
                    script.output = rest
                elif key == "status":
                    code, _, meaning = rest.partition(" ")
                    script.status.append((None if code == "other" else int(code), meaning))
                elif key == "stdout":
                    script.stdout = rest.replace("\\n", "\n")
                elif key == "note":
                    script.notes.append(rest)
                elif key == "args":
                    script.forms.append([_slot(t) for t in rest.split()])
                else:
                    raise ValueError("%s: unknown line: %s" % (path, line))
        for s in self.scripts.values():
            if not s.forms:
                s.forms.append([])

    def matches(self, cls, value):
        return re.fullmatch(self.values.get(cls, cls), value) is not None

    def check(self, call):
        """Problems of a recorded call (path, argv, env): [] when it keeps the contract."""
        name = os.path.basename(call.path)
        s = self.scripts.get(name)
        if s is None or s.path != call.path:
            return ["%s: not a back-end script" % call.path]
        return [name + ": " + p for p in self._args(s, call.argv[1:]) + self._env(s, call.env)]

    def _args(self, s, args):
        results = [self._form(form, args) for form in s.forms]
        if any(not problems for _, problems in results):
            return []
        furthest = max(stop for stop, _ in results)
        out = []
        for stop, problems in results:
            if stop == furthest and problems[0] not in out:
                out.append(problems[0])
        return ["; or ".join(out)]

    def _form(self, form, args):
        """(where the call stopped matching, [problem]); [] when it matches."""
        flags = {slot.flag: k for k, slot in enumerate(form) if slot.flag}
        seen = [0] * len(form)
        pos = i = 0
        while i < len(args):
            a = args[i]
            k = flags.get(a)
            if k is None:
                k = next((j for j in range(pos, len(form)) if form[j].flag is None
                          and (not seen[j] or form[j].repeat)), None)
                if k is None:
                    return i, ["unexpected argument '%s'" % a]
            slot = form[k]
            if seen[k] and not slot.repeat:
                return i, ["%s given twice" % a]
            if k < pos:
                return i, ["%s out of order" % a]
            if slot.flag is None:
                if not self.matches(slot.cls, a):
                    return i, ["'%s' does not match %s" % (a, slot.cls)]
                i += 1
            elif slot.cls is not None:
                if i + 1 == len(args) or (args[i + 1] in flags
                                          and not self.matches(slot.cls, args[i + 1])):
                    return i, ["%s needs a value" % a]
                if not self.matches(slot.cls, args[i + 1]):
                    return i + 1, ["%s: '%s' does not match %s" % (a, args[i + 1], slot.cls)]
                i += 2
            else:
                i += 1
            seen[k] += 1
            pos = k if slot.repeat else k + 1
        missing = [slot.text for k, slot in enumerate(form) if not slot.optional and not seen[k]]
        if missing:
            return len(args), ["missing " + " ".join(missing)]
        return len(args) + 1, []

    def _env(self, s, env):
        wanted = {name: (cls, optional) for name, cls, optional in self.env + s.env}
        out = []
        for name in self._env_names():
            if name not in wanted:
                if name in env:
                    out.append("%s must not be set" % name)
                continue
            cls, optional = wanted[name]
            if name not in env:
                if not optional:
                    out.append("%s missing from the environment" % name)
            elif not self.matches(cls, env[name]):
                out.append("%s: '%s' does not match %s" % (name, env[name], cls))
        return out

    def _env_names(self):
        names = []
        for name, _, _ in self.env + [e for s in self.scripts.values() for e in s.env]:
            if name not in names:
                names.append(name)
        return names

    def status(self, name, meaning):
        """The exit status that means `meaning` to the installer."""
        for code, m in self.scripts[name].status:
            if m == meaning and code is not None:
                return code
        raise KeyError("%s has no status meaning %r" % (name, meaning))


def _env_item(text):
    optional = text.startswith("[") and text.endswith("]")
    name, _, cls = text.strip("[]").partition("=")
    return name, cls, optional


def _slot(token):
    slot = Slot(token)
    if token.endswith("..."):
        slot.repeat = True
        token = token[:-3]
    if token.startswith("[") and token.endswith("]"):
        slot.optional = True
        token = token[1:-1]
    if token.startswith("-"):
        slot.flag, _, cls = token.partition("=")
        slot.cls = cls or None
    else:
        slot.cls = token
    return slot


_contract = None


def contract():
    global _contract
    if _contract is None:
        _contract = Contract()
    return _contract


def check(call):
    return contract().check(call)


def status(name, meaning):
    return contract().status(name, meaning)


def script(name):
    """The entry of a script, by base name: path, by, output, status, stdout, notes."""
    return contract().scripts[name]
