"""A new user's first steps: the README's two commands, the command line, an installed copy."""
import os
import pathlib
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

from harness import BINARY, LANG_DIR, free_port, greets, settings_bytes, wait_until

SOURCE = pathlib.Path(__file__).resolve().parents[2]

# Stand-ins for the commands the set-up scripts call: each records its name and arguments.
STUB = """#!/bin/sh
echo "{name} $*" >> "$STUB_LOG"
{body}
"""
STUB_BODIES = {
    "id": 'echo "$FAKE_UID"',
    "sudo": 'exec "$@"',
    "dpkg-query": "exit 1",  # nothing installed yet
    "apt-get": "exit 0",
    "debconf-set-selections": "exit 0",
    "cmake": "exit 0",
    "ctest": "exit 0",
}


def readme_commands():
    text = (SOURCE / "README.md").read_text(encoding="utf-8")
    block = re.search(r"```sh\n(.*?)```", text, re.S).group(1)
    return [line for line in block.splitlines() if line.strip()]


class SetUpCommandsTest(unittest.TestCase):
    """The README's commands with stand-ins for apt, sudo, cmake and ctest: no second build in CI."""

    def run_commands(self, uid, without=(), check=True):
        """Runs the README's commands in a fresh clone; returns each one's calls (and results unless check)."""
        with tempfile.TemporaryDirectory(prefix="qp-setup-") as tmp:
            tmp = pathlib.Path(tmp)
            clone = tmp / "clone"
            clone.mkdir()
            for name in ("install-deps.sh", "test.sh", "README.md"):
                shutil.copy2(SOURCE / name, clone / name)
            (clone / "build").mkdir()
            stubs = tmp / "stubs"
            stubs.mkdir()
            programs = dict(STUB_BODIES, **{"quickPost": "exit 0"})
            for name in without:
                del programs[name]
            for name, body in programs.items():
                path = (clone / "build" / name) if name == "quickPost" else stubs / name
                path.write_text(STUB.format(name=name, body=body))
                path.chmod(0o755)
            log = tmp / "calls.txt"
            path = f"{stubs}:{os.environ['PATH']}"
            if without:
                # Only the tools the scripts use besides the stand-ins, so a sudo elsewhere stays unseen.
                tools = tmp / "tools"
                tools.mkdir()
                for tool in ("bash", "grep", "dirname"):
                    (tools / tool).symlink_to(shutil.which(tool))
                path = f"{stubs}:{tools}"
            env = dict(os.environ, PATH=path, STUB_LOG=str(log), FAKE_UID=str(uid))
            calls = []
            for command in readme_commands():
                log.write_text("")
                done = subprocess.run([shutil.which("bash"), "-c", command], cwd=clone, env=env,
                                      capture_output=True, timeout=60)
                if check:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    calls.append(log.read_text().splitlines())
                else:
                    calls.append((log.read_text().splitlines(), done))
            return calls

    def test_two_commands_use_sudo_only_when_not_root(self):
        commands = readme_commands()
        self.assertEqual(len(commands), 2, commands)
        self.assertFalse([c for c in commands if "sudo" in c.split()], commands)
        for uid in (0, 1000):
            with self.subTest(uid=uid):
                run, test = self.run_commands(uid)
                sudo_calls = [c for c in run + test if c.startswith("sudo ")]
                if uid == 0:
                    self.assertEqual(sudo_calls, [])
                else:
                    # Only the package installation and the tests that bind ports 25 and 53.
                    self.assertTrue(sudo_calls)
                    for call in sudo_calls:
                        self.assertRegex(call, r"^sudo (apt-get|debconf-set-selections|ctest --test-dir build-test )")
                self.assertIn("apt-get install", "\n".join(run))
                # The first command builds the relay alone and starts it; the second builds the tests.
                configure = [c for c in run if c.startswith("cmake -S")]
                self.assertEqual(len(configure), 1)
                self.assertNotIn("QP_TESTS=ON", configure[0])
                self.assertEqual(run[-1], "quickPost ")
                self.assertIn("-DQP_TESTS=OFF", configure[0])
                self.assertIn("-DCMAKE_BUILD_TYPE=Release", configure[0])
                # The tests build in a directory of their own: the relay's build/ is never reconfigured.
                self.assertTrue([c for c in test if c.startswith("cmake -S . -B build-test ") and "-DQP_TESTS=ON" in c])
                self.assertFalse([c for c in test if c.startswith("cmake -S . -B build ")])
                self.assertTrue([c for c in test if c.startswith("ctest --test-dir build-test ")])
                self.assertFalse([c for c in test if c.startswith("quickPost")])


    def test_without_sudo_each_command_says_what_to_run_before_building(self):
        (run_calls, run), (test_calls, test) = self.run_commands(1000, without=("sudo",), check=False)
        self.assertEqual(run.returncode, 1)
        self.assertIn("As root, run:\n    apt-get update && apt-get install -y --no-install-recommends cmake g++ make "
                      "qt6-base-dev", run.stderr.decode())
        self.assertIn(" qt6-translations-l10n\n", run.stderr.decode())
        self.assertEqual(test.returncode, 1)
        self.assertIn("Run ./test.sh as root, or install sudo", test.stderr.decode())
        # Nothing was installed or built.
        for call in run_calls + test_calls:
            self.assertRegex(call, r"^(id|dpkg-query) ")


class CommandLineTest(unittest.TestCase):
    def run_binary(self, *args):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        return subprocess.run([str(BINARY), *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=20)

    def test_options_answer_without_a_display(self):
        qt = subprocess.run(["pkg-config", "--modversion", "Qt6Core"], capture_output=True, text=True)
        cases = [
            (["--help"], 0, "stdout", "--program-dir <dir>"),
            (["-h"], 0, "stdout", "Usage: quickPost [options]"),
            (["--version"], 0, "stdout", "quickPost 0.9.77c\nQt "),
            (["--frobnicate"], 2, "stderr", "quickPost: Unknown option 'frobnicate'."),
            (["--program-dir"], 2, "stderr", "Missing value after '--program-dir'"),
            (["--program-dir", "/nonexistent/qp"], 2, "stderr", "'/nonexistent/qp' is not a directory"),
            (["message.eml"], 2, "stderr", "unexpected argument 'message.eml'"),
        ]
        for args, code, stream, text in cases:
            with self.subTest(args=args):
                done = self.run_binary(*args)
                self.assertEqual(done.returncode, code, done)
                self.assertIn(text, getattr(done, stream).decode())
        if qt.returncode == 0:
            self.assertIn(f"Qt {qt.stdout.strip()}", self.run_binary("--version").stdout.decode())

    def test_session_restart_without_a_display_listens_and_logs_to_stderr(self):
        """What the session manager saved is a start like any other; no display means no window, said once."""
        with tempfile.TemporaryDirectory(prefix="qp-headless-") as tmp:
            tmp = pathlib.Path(tmp)
            shutil.copy2(BINARY, tmp / "quickPost")
            port = free_port()
            (tmp / "Configuracion").write_bytes(settings_bytes({"Port": port}))
            (tmp / ".runtime").mkdir(mode=0o700)
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
            env.update(XDG_RUNTIME_DIR=str(tmp / ".runtime"), LANG="es_ES.UTF-8", LC_CTYPE="C.UTF-8")
            with open(tmp / "stderr.txt", "wb") as err:
                process = subprocess.Popen([str(tmp / "quickPost"), "-session", "10a3f2_1765_27"], cwd=tmp, env=env,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
                try:
                    wait_until(lambda: greets("127.0.0.1", port), 15, what="relay listening")
                    wait_until(lambda: b"Escuchando" in (tmp / "stderr.txt").read_bytes(), 10, what="log on stderr")
                finally:
                    stop(process)
            self.assertEqual(process.returncode, 0)
            lines = (tmp / "stderr.txt").read_text().splitlines()
            self.assertRegex(lines[0], r"^quickPost: no display \(DISPLAY and WAYLAND_DISPLAY are not set\): "
                                       rf"running without a window; .* kill -TERM {process.pid}\.$")
            listening = [line for line in lines if "Escuchando" in line]
            self.assertRegex(listening[0], rf"^\d\d:\d\d:\d\d Escuchando en 127.0.0.1 \(Puerto {port}\)$")
            self.assertEqual(len([line for line in lines if "no display" in line]), 1)

    def test_program_dir_holds_every_file(self):
        with tempfile.TemporaryDirectory(prefix="qp-dir-") as tmp:
            tmp = pathlib.Path(tmp)
            bindir, programdir = tmp / "bin", tmp / "my files"
            bindir.mkdir()
            programdir.mkdir()
            shutil.copy2(BINARY, bindir / "quickPost")
            port = free_port()
            (programdir / "Configuracion").write_bytes(settings_bytes({"Port": port, "UseLog": 1}))
            process = start(bindir / "quickPost", tmp, "--program-dir", str(programdir))
            try:
                wait_until(lambda: greets("127.0.0.1", port), 15, what="relay listening")
            finally:
                stop(process)
            self.assertIn(f"Escuchando en 127.0.0.1 (Puerto {port})", (programdir / "quickPost.log").read_text("cp1252"))
            self.assertEqual(sorted(p.name for p in bindir.iterdir()), ["quickPost"])


def start(binary, home, *args, env=None, prefix=()):
    runtime = home / ".runtime"
    runtime.mkdir(mode=0o700, exist_ok=True)
    environment = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=str(runtime),
                       XDG_CONFIG_HOME=str(home / ".config"), LANG="es_ES.UTF-8", LC_CTYPE="C.UTF-8")
    environment.pop("LC_ALL", None)
    environment.pop("LC_MESSAGES", None)
    environment.update(env or {})
    return subprocess.Popen([*prefix, str(binary), *args], cwd=home, env=environment, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)


class InstalledCopyTest(unittest.TestCase):
    def test_installed_copy_keeps_its_files_in_the_user_data_directory(self):
        build = BINARY.parent
        if not (build / "cmake_install.cmake").exists():
            self.skipTest(f"{build} is not a CMake build tree")
        with tempfile.TemporaryDirectory(prefix="qp-install-") as tmp:
            tmp = pathlib.Path(tmp)
            prefix = tmp / "prefix"
            done = subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)],
                                  capture_output=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            for path in ("bin/quickPost", "share/quickPost/lang/English.ini", "share/quickPost/lang/Français.ini",
                         "share/applications/quickPost.desktop", "share/icons/hicolor/scalable/apps/quickPost.svg"):
                self.assertTrue((prefix / path).is_file(), path)
            entry = (prefix / "share/applications/quickPost.desktop").read_text()
            self.assertIn("\nExec=quickPost\n", entry)
            self.assertIn("\nIcon=quickPost\n", entry)

            # First start: the user's program directory is created, private; nothing lands beside the binary.
            data = tmp / "xdg"
            env = {"XDG_DATA_HOME": str(data), "LANG": "fr_FR.UTF-8"}
            # Port 25 of a private network namespace when root can make one (no other test sees it).
            isolate = ("unshare", "--net") if os.geteuid() == 0 and shutil.which("unshare") else ()
            process = start(prefix / "bin/quickPost", tmp, env=env, prefix=isolate)
            try:
                wait_until(lambda: (data / "quickPost").is_dir(), 15, what="program directory")
            finally:
                stop(process)
            self.assertEqual(stat.S_IMODE((data / "quickPost").stat().st_mode), 0o700)

            # Next start with settings there: its log is there, in French from the installed files.
            port = free_port()
            (data / "quickPost/Configuracion").write_bytes(settings_bytes({"Port": port, "UseLog": 1}))
            process = start(prefix / "bin/quickPost", tmp, env=env)
            try:
                wait_until(lambda: greets("127.0.0.1", port), 15, what="relay listening")
            finally:
                stop(process)
            log = (data / "quickPost/quickPost.log").read_text("cp1252")
            self.assertIn(f"Écoute sur 127.0.0.1 (port {port})", log)
            self.assertEqual(sorted(p.name for p in (prefix / "bin").iterdir()), ["quickPost"])

    def test_copy_that_its_user_cannot_write_uses_the_user_data_directory(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root to run the relay as another user")
        nobody = 65534
        with tempfile.TemporaryDirectory(prefix="qp-readonly-") as tmp:
            tmp = pathlib.Path(tmp)
            tmp.chmod(0o755)
            bindir, home = tmp / "opt", tmp / "home"
            bindir.mkdir()
            shutil.copy2(BINARY, bindir / "quickPost")
            shutil.copytree(LANG_DIR, bindir / "lang")
            data = home / "data"
            (data / "quickPost").mkdir(parents=True)
            (home / ".runtime").mkdir(mode=0o700)
            port = free_port()
            (data / "quickPost/Configuracion").write_bytes(settings_bytes({"Port": port, "UseLog": 1}))
            for path in [home, *home.rglob("*")]:
                os.chown(path, nobody, nobody)
            env = {"XDG_DATA_HOME": str(data), "HOME": str(home), "LANG": "de_DE.UTF-8"}
            as_nobody = ("setpriv", f"--reuid={nobody}", f"--regid={nobody}", "--clear-groups")
            process = start(bindir / "quickPost", home, env=env, prefix=as_nobody)
            try:
                wait_until(lambda: greets("127.0.0.1", port), 15, what="relay listening")
            finally:
                stop(process)
            # The language files beside the binary are still the ones read.
            log = (data / "quickPost/quickPost.log").read_text("cp1252")
            self.assertIn(f"Empfange auf 127.0.0.1 (Port {port})", log)
            self.assertEqual(sorted(p.name for p in bindir.iterdir()), ["lang", "quickPost"])


if __name__ == "__main__":
    unittest.main()
