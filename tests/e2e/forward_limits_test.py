"""Contributions and the bounds their host file is read with.

A forward install whose result the next read of the file would refuse (more
JSON values than it counts, more bytes than it reads) could never be taken
back: it is refused at planning and at apply, naming the path and the bound,
and nothing changes. One at the bound is installed and removed, giving the
user's bytes back. Numbers are carried as their text, whatever their
magnitude; only the grammar decides what is a number."""

import json
import os
import shutil

from apply_support import EXPIRES, RELEASE, STATE_FILE, make_bundle, read, structured_refusal, write
from forward_support import MISMATCH, ForwardTest, compact, contribution_bundle, forward_plan
from support import run

MAX_VALUES = 20000
MAX_BYTES = 4 * 1024 * 1024
TAIL = " after this change, and a file beyond that limit could not be read again to take the change back; no " \
       "effect was made"


def ones(count):
    return b"[" + b",".join([b"1"] * count) + b"]"


def padded(head, size, tail):
    """head, blanks and tail, `size` bytes in all."""
    return head + b" " * (size - len(head) - len(tail)) + tail


class ForwardLimitsTest(ForwardTest):
    def setUp(self):
        super().setUp()
        self.step = 0

    def fresh(self, files):
        shutil.rmtree(self.target)
        os.mkdir(self.target)
        for path, data in files.items():
            write(self.target, path, data)

    def user_files(self):
        """The target outside its control directory, the provider state as
        the record it holds (an undone backup-path change writes it back in
        its own member order)."""
        files = self.target_files()
        state = files.pop(STATE_FILE)
        return files, json.loads(state[2])

    def forward_change(self, operation, *bundle):
        """A forward change planned and applied; it must be verified."""
        self.step += 1
        op = "op-%d" % self.step
        planned = self.plan(operation, "--recovery-mode", "forward", *bundle, operation_id=op)
        self.assertEqual(self.apply(planned, *bundle)["state"], "verified")

    def backup_change(self, operation, *bundle):
        """A change planned and applied through the backup path."""
        self.step += 1
        planned = self.plan(operation, *bundle, operation_id="op-%d" % self.step)
        self.assertEqual(self.apply(planned, *bundle)["state"], "verified")

    def contribution(self, path, parser, key, host, document):
        self.step += 1
        return contribution_bundle(self.tmp, {path: document}, {path: (parser, key, host)},
                                   name="bundle-%d.zip" % self.step)

    def assert_refused_everywhere(self, bundle, detail):
        """plan-operation refuses, and so does apply-operation with a plan
        written by hand; nothing of the target changes."""
        before = self.target_files()
        refusal = compact({"state": "refused", "rejected": True, "reason": "stale", "detail": detail})
        result = run("plan-operation", "--target", self.target, "--json", "--operation", "install",
                     "--recovery-mode", "forward", "--provider-release-digest", RELEASE, "--operation-id", "op-p",
                     "--expires-at", EXPIRES, *bundle)
        self.assertEqual((result.code, result.out, result.err), (0, refusal + "\n", ""))
        self.step += 1
        self.assert_forward_refused(forward_plan(self.target, "install", bundle, operation_id="op-%d" % self.step),
                                    bundle, "stale", detail)
        self.assertEqual(self.target_files(), before)
        self.assertEqual(self.changes(), [])

    def test_a_result_within_the_bounds_is_removable_and_one_past_them_is_refused(self):
        """Each row: the host at the bound and one value or byte past it,
        the contribution document, and the result expected at the bound.
        Depth is no bound a contribution can reach: its item stands in the
        result as deep as in its own document, which is read with the same
        bound."""
        value_doc = b'{"model":{"list":' + ones(13998) + b"}}"  # 14000 values under the key
        model = b'{"name":"m"}'
        size_doc = b'{"model":' + model + b"}"
        table = b'[agent]\nname = "a"\n'
        rows = [
            # 6000 values in the host (its root, its array and 5998 ones) and 14000 contributed.
            ("JSON values", "settings.json", "json/1", "model",
             b'{"u":' + ones(5998) + b"}", b'{"u":' + ones(5999) + b"}", value_doc,
             lambda host: host[:-1] + b',"model":{"list":' + ones(13998) + b"}}",
             "hold more than %d JSON values" % MAX_VALUES),
            ("JSONC values", "extensions/agent.jsonc", "json/1", "model",
             b'// mine\n{"u":' + ones(5998) + b"}\n", b'// mine\n{"u":' + ones(5999) + b"}\n", value_doc,
             lambda host: host[:-2] + b',"model":{"list":' + ones(13998) + b"}}\n",
             "hold more than %d JSON values" % MAX_VALUES),
            ("JSON size", "settings.json", "json/1", "model",
             padded(b'{"u":"', MAX_BYTES - 21, b'"}'), padded(b'{"u":"', MAX_BYTES - 20, b'"}'), size_doc,
             lambda host: host[:-1] + b',"model":' + model + b"}",
             "be %d bytes, more than the %d bytes" % (MAX_BYTES + 1, MAX_BYTES)),
            ("JSONC size", "extensions/agent.jsonc", "json/1", "model",
             padded(b'// mine\n{"u":"', MAX_BYTES - 21, b'"}'), padded(b'// mine\n{"u":"', MAX_BYTES - 20, b'"}'),
             size_doc, lambda host: host[:-1] + b',"model":' + model + b"}",
             "be %d bytes, more than the %d bytes" % (MAX_BYTES + 1, MAX_BYTES)),
            # The table goes at the end after an empty line of its own.
            ("TOML size", "themes/editor.toml", "toml/1", "agent",
             padded(b"# ", MAX_BYTES - 1 - len(table), b"\n"), padded(b"# ", MAX_BYTES - len(table), b"\n"), table,
             lambda host: host + b"\n" + table,
             "be %d bytes, more than the %d bytes" % (MAX_BYTES + 1, MAX_BYTES)),
        ]
        for name, path, parser, key, host, past, document, merged, breach in rows:
            with self.subTest(name):
                self.fresh({path: host})
                self.forward_change("install", *self.contribution(path, parser, key, host, document))
                installed = read(self.target, path)
                self.assertEqual(installed, merged(host))
                if "size" in name:
                    self.assertEqual(len(installed), MAX_BYTES)
                self.forward_change("remove")
                self.assertEqual(read(self.target, path), host)

                self.fresh({path: past})
                self.assert_refused_everywhere(self.contribution(path, parser, key, past, document),
                                               path + " would " + breach + TAIL)
                self.assertEqual(read(self.target, path), past)

    def test_a_host_the_user_grew_past_a_bound_is_named_until_the_growth_is_taken_back(self):
        """Each row: a host at a bound after the install, the user's growth
        past it, and what the refusals name. The forward remove, planned or
        written by hand, and the maintenance remove are refused, nothing
        changing; with the growth taken back the plan made before it gives
        the user's bytes back."""
        value_doc = b'{"model":{"list":' + ones(13998) + b"}}"
        table = b'[agent]\nname = "a"\n'
        grows = "the keys it owns there cannot be withdrawn; no effect was made; once the file is back within " \
                "that limit, plan and apply the change again"
        rows = [
            # 6000 values of the user's and 14000 contributed: 20000, one more added by hand.
            ("JSONC values", "extensions/agent.jsonc", "json/1", "model", b'// mine\n{"u":' + ones(5998) + b"}\n",
             value_doc, lambda text: text.replace(b'{"u":', b'{"v":1,"u":', 1),
             "holds more than %d JSON values, more than" % MAX_VALUES, None),
            ("TOML size", "themes/editor.toml", "toml/1", "agent", padded(b"# ", MAX_BYTES - 1 - len(table), b"\n"),
             table, lambda text: text + b"\n", "is %d bytes, more than the %d bytes" % (MAX_BYTES + 1, MAX_BYTES),
             None),
            # Valid JSON all the same; the backup path's remove reads it too.
            ("settings.json depth", "settings.json", "json/1", "model", b'{"u": 1}\n', b'{"model":{"name":"m"}}',
             lambda text: text.replace(b'"u": 1', b'"u": ' + b"[" * 129 + b"]" * 129, 1),
             "nests a value more than 128 levels below its root, deeper than",
             "provider_unavailable: {}/settings.json does not parse as a JSON object; refused rather than removing "
             "it whole; it nests arrays and objects more than 128 deep, deeper than this provider reads in a file it "
             "shares, so the members it owns there cannot be withdrawn until the file is back within that limit; "
             "the change was undone from slot-000000000001, and the target is as it was"),
        ]
        for name, path, parser, key, host, document, grow, breach, maintenance in rows:
            with self.subTest(name):
                self.fresh({path: host})
                self.forward_change("install", *self.contribution(path, parser, key, host, document))
                installed = read(self.target, path)
                removal = self.plan("remove", "--recovery-mode", "forward", operation_id="op-remove")
                write(self.target, path, grow(installed))
                grown = self.user_files()

                detail = "%s; %s %s this provider reads in a file it shares, so %s" % (MISMATCH, path, breach, grows)
                refusal = compact({"state": "refused", "rejected": True, "reason": "stale", "detail": detail})
                planned = run("plan-operation", "--target", self.target, "--json", "--operation", "remove",
                              "--recovery-mode", "forward", "--provider-release-digest", RELEASE, "--operation-id",
                              "op-again", "--expires-at", EXPIRES)
                self.assertEqual((planned.code, planned.out, planned.err), (0, refusal + "\n", ""))
                self.assertEqual(self.forward(forward_plan(self.target, "remove", operation_id="op-hand")), refusal)
                removed = run("remove", "--target", self.target)
                self.assertEqual((removed.code, removed.out), (1, ""))
                expected = maintenance.format(self.target) if maintenance else "unsupported_operation: " + structured_refusal(path, self.target)
                self.assertEqual(removed.err, "tolo-setup-system: " + expected + "\n")
                self.assertEqual(self.user_files(), grown)

                write(self.target, path, installed)
                self.assertEqual(self.apply(removal)["state"], "verified")
                self.assertEqual(read(self.target, path), host)

    def test_numbers_beyond_the_double_range_are_carried_as_written(self):
        """In the user's file and in a contributed value, through a forward
        install and remove and through the backup path's merge of a declared
        settings.json: every byte as written, the user's file given back."""
        json_host = b'{"a": 1e400, "b": [1.5e-400, -2E+999]}\n'
        json_doc = b'{"model": {"big": 1e400, "tiny": 1.5e-400, "neg": -2E+999}}'
        toml_host = b"a = 1e400\nb = [1.5e-400, -2E+999]\n"
        toml_doc = b"[agent]\nbig = 1e400\ntiny = 1.5e-400\nneg = -2E+999\n"
        rows = [
            ("JSON", "settings.json", "json/1", "model", json_host, json_doc,
             b'{"a": 1e400, "b": [1.5e-400, -2E+999], "model": {"big": 1e400, "tiny": 1.5e-400, "neg": -2E+999}}\n'),
            ("JSONC", "extensions/agent.jsonc", "json/1", "model", b"// mine\n" + json_host, json_doc,
             b'// mine\n{"a": 1e400, "b": [1.5e-400, -2E+999], "model": {"big": 1e400, "tiny": 1.5e-400, '
             b'"neg": -2E+999}}\n'),
            ("TOML", "themes/editor.toml", "toml/1", "agent", toml_host, toml_doc, toml_host + b"\n" + toml_doc),
            ("JSON through the backup path", "settings.json", None, None, json_host, json_doc,
             b'{"a": 1e400, "b": [1.5e-400, -2E+999], "model": {"big":1e400,"tiny":1.5e-400,"neg":-2E+999}}\n'),
        ]
        for name, path, parser, key, host, document, merged in rows:
            with self.subTest(name):
                self.fresh({path: host})
                if parser:
                    self.forward_change("install", *self.contribution(path, parser, key, host, document))
                else:
                    self.backup_change("install", *make_bundle(self.tmp, {path: document}, name="backup.zip"))
                self.assertEqual(read(self.target, path), merged)
                if parser:
                    self.forward_change("remove")
                else:
                    self.backup_change("remove")
                self.assertEqual(read(self.target, path), host)

    def test_numbers_the_grammar_refuses_are_refused(self):
        """Each named where the reader stops, counted by hand in '{"a": N}'."""
        for number, what in (("01", "invalid number at line 1 column 8"), ("1.", "invalid number at line 1 column 9"),
                             (".5", "expected value at line 1 column 7"), ("1e", "invalid number at line 1 column 9"),
                             ("+1", "expected value at line 1 column 7")):
            with self.subTest(number):
                host = b'{"a": ' + number.encode() + b"}\n"
                self.fresh({"settings.json": host})
                self.assert_refused_everywhere(
                    self.contribution("settings.json", "json/1", "model", host, b'{"model": {}}'),
                    MISMATCH + "; settings.json does not parse as JSON: " + what + ", so the contribution cannot be "
                    "merged into it; no effect was made; once the file is mended, plan again with a bundle whose "
                    "contribution to settings.json is planned against its mended bytes")


if __name__ == "__main__":
    import unittest

    unittest.main()
