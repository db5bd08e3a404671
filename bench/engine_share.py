"""Readies a share folder for the rules' engines in the benchmarks: as root, where
engines run as the engine user (made here when missing, as the rule library itself
would), the folder becomes that user's and the folder above it passable. Does nothing
for other users."""
import os
import pwd
import subprocess

ENGINE_USER = "qarn-log"


def give_to_engines(share):
    if os.geteuid() != 0:
        return
    try:
        user = pwd.getpwnam(ENGINE_USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home",
                        "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
                        ENGINE_USER], check=True)
        user = pwd.getpwnam(ENGINE_USER)
    os.chown(share, user.pw_uid, user.pw_gid)
    parent = os.path.dirname(os.path.abspath(share))
    os.chmod(parent, os.stat(parent).st_mode & 0o7777 | 0o711)
