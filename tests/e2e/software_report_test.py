"""The maintenance command `software --prefix P` as a person sees it: the
installed versions of a prefix laid out by hand and the one its command
runs, compared byte for byte."""

import os
import shutil

from prefix_support import expose, install_version, opens_watched, point_command_at
from software_support import DAMAGES
from support import CommandTest, run, write_file

PROGRAM = b"#!/bin/sh\nexit 0\n"


class SoftwareReport(CommandTest):
    def setUp(self):
        super().setUp()
        self.prefix = os.path.join(self.tmp, "p")
        os.mkdir(self.prefix)

    def report(self, prefix=None):
        return self.ok("software", "--prefix", prefix or self.prefix)

    def listing(self, versions, exposed, prefix=None, damaged=None, leads_to=None):
        """The report written out from its rules; `damaged` the version bin's
        members name when launch would not run it, `leads_to` the other
        version the command, a link, leads into."""
        p = prefix or self.prefix
        lines = [f"tolo under {p}:", ""]
        lines += ["  " + ("* " if v == exposed else "  ") + v for v in versions]
        lines.append("")
        if exposed:
            lines.append(f"  {p}/bin/tolo runs {exposed}")
        elif damaged and leads_to:
            lines.append(f"  Nothing is exposed: {p}/bin/tolo leads to {leads_to} while the rest of bin names "
                         f"{damaged}, and launch would not run it as installed.")
        elif damaged:
            lines.append(f"  Nothing is exposed: {p}/bin/tolo names {damaged}, but launch would not run it as "
                         "installed.")
        else:
            lines.append(f"  Nothing is exposed: {p}/bin/tolo names no installed version.")
        if versions == [damaged] and not exposed:
            lines += ["", f"  Repair it with:  plan-operation --target <target> --prefix {p} --json --operation "
                          f"software_install --software-version {damaged} (<target> being the configuration home "
                          "the agent runs with, and with the caller's --provider-release-digest, --operation-id and "
                          "--expires-at), then apply-operation with that plan and the archive it names"]
        elif len(versions) > 1 or (damaged and not exposed):
            lines += ["", f"  Change it with:  rollback --to <version> --prefix {p}"]
        return "".join(line + "\n" for line in lines)

    def test_no_version(self):
        os.mkdir(os.path.join(self.prefix, "bin"))
        os.mkdir(os.path.join(self.prefix, ".olvent-software"))
        write_file(os.path.join(self.prefix, "notes"), "")
        for prefix in (self.prefix, os.path.join(self.tmp, "absent")):
            self.assertEqual(self.report(prefix), f"No version of tolo is installed under {prefix}.\n")

    def test_one_version(self):
        install_version(self.prefix, "1.2.0", PROGRAM)
        self.assertEqual(self.report(), self.listing(["1.2.0"], None))
        expose(self.prefix, "1.2.0")
        self.assertEqual(self.report(), self.listing(["1.2.0"], "1.2.0"))

    def test_several_versions_in_byte_order(self):
        for version in ("1.2.0", "1.0.0", "10.0.0"):
            install_version(self.prefix, version, PROGRAM)
        os.mkdir(os.path.join(self.prefix, ".olvent-software"))
        write_file(os.path.join(self.prefix, "notes"), "")
        os.symlink(os.path.join(self.prefix, "1.0.0"), os.path.join(self.prefix, "2.0.0"))
        os.symlink(os.path.join(self.prefix, "gone"), os.path.join(self.prefix, "3.0.0"))
        versions = ["1.0.0", "1.2.0", "10.0.0", "2.0.0"]
        self.assertEqual(self.report(), self.listing(versions, None))
        # The version file, trimmed, names the exposed version.
        expose(self.prefix, "1.2.0", version_text="1.2.0\n")
        self.assertEqual(self.report(), self.listing(versions, "1.2.0"))

    def test_exposed_version_found_where_the_command_resolves(self):
        for version in ("1.0.0", "1.2.0"):
            install_version(self.prefix, version, PROGRAM)
        expose(self.prefix, "1.0.0", version_text="9.9.9")
        self.assertEqual(self.report(), self.listing(["1.0.0", "1.2.0"], "1.0.0"))
        # A link says where the command leads, whatever the version file
        # beside it says (a switch that stopped between the two).
        expose(self.prefix, "1.0.0", version_text="1.2.0")
        self.assertEqual(self.report(), self.listing(["1.0.0", "1.2.0"], "1.0.0"))
        # A copy in the command's place is named by the version file alone,
        # read only as a regular file of at most 1024 bytes: one that is a
        # link, a FIFO (not waited on) or longer names nothing.
        command = os.path.join(self.prefix, "bin", "tolo")
        os.unlink(command)
        write_file(command, PROGRAM, 0o755)
        version_file = os.path.join(self.prefix, "bin", ".tolo.version")
        write_file(os.path.join(self.tmp, "elsewhere"), "1.2.0")
        for make in (lambda: os.symlink(os.path.join(self.tmp, "elsewhere"), version_file),
                     lambda: os.mkfifo(version_file),
                     lambda: write_file(version_file, "1.2.0" + " " * 1020)):
            os.unlink(version_file)
            make()
            self.assertEqual(self.report(), self.listing(["1.0.0", "1.2.0"], "1.0.0"))
        # Nor does a version file other than the manifest make it claim a
        # version launch does not run.
        os.unlink(version_file)
        write_file(version_file, "1.2.0" + " " * 1019)
        self.assertEqual(self.report(), self.listing(["1.0.0", "1.2.0"], "1.0.0"))

    def test_an_exposure_launch_would_not_run_is_not_claimed(self):
        # The manifest names 1.2.0; what stands at bin/tolo or in the tree
        # keeps launch from running it.
        def tree_deleted():
            shutil.rmtree(os.path.join(self.prefix, "1.2.0"))

        def executable_edited():
            DAMAGES["the executable edited"](self.prefix, "1.2.0")

        def command_pointed_at_1_0_0():
            point_command_at(self.prefix, "1.0.0")

        for damage, versions, leads_to in ((tree_deleted, ["1.0.0"], None),
                                           (executable_edited, ["1.0.0", "1.2.0"], None),
                                           (command_pointed_at_1_0_0, ["1.0.0", "1.2.0"], "1.0.0")):
            with self.subTest(damage.__name__):
                shutil.rmtree(self.prefix)
                for version in ("1.0.0", "1.2.0"):
                    install_version(self.prefix, version, PROGRAM)
                expose(self.prefix, "1.2.0")
                damage()
                self.assertEqual(self.report(), self.listing(versions, None, damaged="1.2.0", leads_to=leads_to))

    def test_the_only_version_damaged_is_repaired_by_its_install(self):
        # A rollback to it is refused: its install again is the way out.
        install_version(self.prefix, "1.2.0", PROGRAM)
        expose(self.prefix, "1.2.0")
        DAMAGES["the executable edited"](self.prefix, "1.2.0")
        self.assertEqual(self.report(), self.listing(["1.2.0"], None, damaged="1.2.0"))

    def test_bin_a_link_is_named_and_not_read_through(self):
        # The real bin moved outside: nothing there is opened.
        install_version(self.prefix, "1.2.0", PROGRAM)
        expose(self.prefix, "1.2.0")
        outside = os.path.join(self.tmp, "outside")
        os.rename(os.path.join(self.prefix, "bin"), outside)
        os.symlink(outside, os.path.join(self.prefix, "bin"))
        with opens_watched(outside) as opened:
            report = self.report()
        self.assertEqual(opened, [])
        self.assertEqual(report, (
            f"tolo under {self.prefix}:\n\n    1.2.0\n\n  Nothing is exposed: {self.prefix}/bin is a symbolic "
            "link, not the directory this provider keeps there, and nothing is read through it; move it out of the "
            f"prefix, then rollback --to <version> --prefix {self.prefix} exposes an installed version.\n"))

    def test_nothing_exposed_without_the_command(self):
        for version in ("1.0.0", "1.2.0"):
            install_version(self.prefix, version, PROGRAM)
        expose(self.prefix, "1.2.0")
        os.unlink(os.path.join(self.prefix, "bin", "tolo"))
        self.assertEqual(self.report(), self.listing(["1.0.0", "1.2.0"], None, damaged="1.2.0"))

    def test_a_relative_prefix_is_refused_as_rollback_refuses_it(self):
        install_version(self.prefix, "1.2.0", PROGRAM)
        expose(self.prefix, "1.2.0")
        refusal = 'tolo-setup-system: provider_unavailable: --prefix "p" is not an absolute path\n'
        for command in (("software",), ("rollback", "--to", "1.2.0")):
            r = run(*command, "--prefix", "p", cwd=self.tmp)
            self.assertEqual((r.code, r.out, r.err), (1, "", refusal))
