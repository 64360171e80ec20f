#!/usr/bin/env python3
"""Writes the hand-built seeds of the fuzz corpora: rule lists in their wire
form, rule files, wildcard pairs, --files-from lists and argument vectors.
Each seed starts with the header bytes its target reads."""
import os
import struct
import sys

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus")


def put(target, name, data):
    d = os.path.join(root, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


def wire(rules):
    out = b""
    for r in rules:
        b = r.encode()
        out += struct.pack("<i", len(b)) + b
    return out + struct.pack("<i", 0)


# Rules as clients send them (modern and old prefixes).
modern = ["- *.o", "+ keep/", "-/ /secret", ":n- .per-dir", "-! /only/*", "P /prot",
          "R risky", "H hidden", "S shown", "-x user.bad", "+p /a/**", "- dir/***", "!",
          ". a.rules", ":C", "-C", "+ [[:alpha:]]*.c", "-e .f"]
old = ["- *.o", "+ keep/", "- /a/**", "!", "+ x[1]y"]

# filter_rules header: mode (bits 0-1 kind, 2-4 protocol, 5 sender, 6 delete,
# 7 cvs), shape (0 delete-excluded, 1 prune, 2 from0, 3 multiplex/pf, 4-6 template)
put("filter_rules", "wire-modern", bytes([0 | (6 << 2) | (1 << 5), 0]) + wire(modern))
put("filter_rules", "wire-receiver-delete", bytes([0 | (4 << 2) | (1 << 6), 1]) + wire(modern[:6]))
put("filter_rules", "wire-old", bytes([0 | (0 << 2) | (1 << 5), 0]) + wire(old))
put("filter_rules", "text-one", bytes([1 | (5 << 2), 0]) + b"-/ /secret")
put("filter_rules", "text-split", bytes([1 | (5 << 2), 2 << 4]) + b"one two\tthree")
put("filter_rules", "file", bytes([2 | (5 << 2), 0]) +
    b"- *.o\r\n+ keep/\n# note\n;x\n\n. a.rules\n: .per-dir\nmerge,n b.rules\n"
    b"dir-merge,- sub/.per-dir\nexclude,s /x\ninclude,r y\nclear\n")
put("filter_rules", "file-nul", bytes([2 | (5 << 2), 4]) + b"- a b\0+ c\nd\0\0")
put("filter_rules", "arg-exclude", bytes([3 | (5 << 2), 1 << 4]) + b"- + foo")
put("filter_rules", "arg-from", bytes([3 | (5 << 2), 3 << 4]) + b"*.o\n+ keep\n#c\n")

# wildmatch: mode (0-2 where, 3 nocase), pattern NUL text [NUL piece ...]
pairs = [(b"*.c", b"dir/x.c"), (b"**/b", b"a/x/b"), (b"a/***", b"a/b/c"),
         (b"[[:alpha:]]?[!0-9]", b"ab_"), (b"[a-]x[]]", b"-x]"), (b"\\*a*", b"*abc"),
         (b"*/*/c", b"a\0/b/\0c"), (b"[^a-c[:digit:]]*", b"Z9"), (b"**", b"")]
for i, (p, t) in enumerate(pairs):
    put("wildmatch", "pair%d" % i, bytes([i]) + p + b"\0" + t)

# files_from: mode (0-1 kind, 2 from0, 3 multiplex/stream), shape
put("files_from", "local-lines", bytes([0, 1]) + b"a.txt\n# note\n\nsub/b.bin\r\n../x\n/abs/sub\n")
put("files_from", "local-nul", bytes([4, 3 | 4]) + b"a.txt\0sub\0\0sub/deep/c\0")
put("files_from", "peer", bytes([1, 3]) + b"a.txt\0sub/b.bin\0\0")
put("files_from", "lines", bytes([2 | 8, 2]) + b"one\r\ntwo\n#c\n\nthree")
put("files_from", "relay", bytes([3, 2]) + b"a/b/c\n\ndir/\nx/y\r\nlast")
put("files_from", "relay-nul-old", bytes([3 | 4, 4]) + b"a/b\0\0sub/deep\0")


def argv(words):
    return b"\n".join(w.encode() for w in words)


# options: mode bit 0 is a daemon connection (first word: refused options).
put("options", "client", bytes([0]) + argv(["-avz", "--delete", "--exclude=*.o",
    "--filter=- /x", "--chmod=Dg+s,ug+w,Fo-w", "--info=flist2,progress", "--debug=all",
    "--max-size=1.5M", "src", "host:dest"]))
put("options", "server-sender", bytes([0]) + argv(["--server", "--sender", "-vlogDtpre.iLsfxCIvu",
    "--compress-level=3", ".", "mod/path"]))
put("options", "daemon", bytes([0]) + argv(["--daemon", "--no-detach", "--dparam=motd file=x",
    "--config=k.conf", "--port=8730", "--address=127.0.0.1", "-M", "pid file=p"]))
put("options", "server-recv", bytes([0]) + argv(["--server", "-logDtprze.iLsfxCIvu", "--delete-delay",
    "--partial-dir=.p", "--nice=cpu=5,io=idle", "--backup-dir=b", "--usermap=1:2,*:nobody", ".", "."]))
put("options", "daemon-refuse", bytes([1]) + argv(["delete* !log-file a", "-r", "--delete-after",
    "--log-file=x", "--sender", "."]))
put("options", "batch", bytes([0]) + argv(["--write-batch=b", "-a", "--files-from=names",
    "--from0", "--exclude-from=rules", "src", "dst"]))


# batch_header: mode (0-2 our protocol, 3 server half, 4 seed option), the
# options of this run, then a batch file written by "korvo --write-batch"
# (fuzz/seeds/batch/: -a at protocols 28-32, -rlptz --checksum, -rtHxi
# --inplace).
batch_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "batch")
opts_of = {"b28": 0x0f, "b29": 0x0f, "b30": 0x0f, "b31": 0x0f, "b32": 0x0f,
           "bz": 0x69, "bi": 0x91}
for name, opts in sorted(opts_of.items()):
    with open(os.path.join(batch_dir, name), "rb") as f:
        body = f.read()
    put("batch_header", name, bytes([0, opts]) + body)
    put("batch_header", name + "-server", bytes([8, opts]) + body)


# daemon_dialogue: mode bit 0 is the daemon's side (the client's stream),
# else the client's side (the daemon's stream); see fuzz/daemon_dialogue.cpp.
def nul_args(words):
    return b"".join(w.encode() + b"\0" for w in words) + b"\0"


for name, data in [
    ("daemon-list", b"@KORVOD: 31.0 sha1 md5 md4\n#list\n"),
    ("daemon-open", b"@KORVOD: 32.0 md5\nopen\n" + nul_args(["--server", "--sender", "-vlogDtpre.iLsfxCIvu", ".", "open/a.txt"])),
    ("daemon-open-29", b"@KORVOD: 29\nopen\n--server\n-vr\n.\nopen/\n\n"),
    ("daemon-early", b"@KORVOD: 31.0 md5\n#early_input=5\nhello" b"open\n" + nul_args(["--server", "-r", ".", "open/"])),
    ("daemon-auth", b"@KORVOD: 31.0 md5 md4\nlocked\njoe Zm9vYmFyYmF6cXV4\n" + nul_args(["--server", "."])),
    ("daemon-refused", b"@KORVOD: 31.0 md5\nopen\n" + nul_args(["--server", "--delete-after", "-c", ".", "open/"])),
    ("daemon-secluded", b"@KORVOD: 31.0 md5\nopen\n" + nul_args(["--server", "-s", ".", "open/"]) + b"korvo\0--server\0-r\0.\0open/a b\0\0"),
    ("daemon-unknown", b"@KORVOD: 30.0\nnope\n"),
    ("daemon-others", b"@KORVOD: 31.0 md5\nhidden\n"),
    ("daemon-nopath", b"@KORVOD: 31.0 md5\nnopath\n"),
    ("daemon-chroot", b"@KORVOD: 31.0 md5\nchrooted\n"),
]:
    put("daemon_dialogue", name, bytes([1]) + data)
for mode, name, data in [
    (0x02, "client-motd", b"@KORVOD: 31.0 sha1 md5 md4\nWelcome\n\nsecond line\n@KORVOD: OK\n"),
    (0x80 | 0x20, "client-auth", b"@KORVOD: 32.0 md5 md4\n@KORVOD: AUTHREQD aGVsbG8gd29ybGQ\n@KORVOD: OK\n"),
    (0x40, "client-list", b"@KORVOD: 31.0 md5\nopen           \tan open module\n@KORVOD: EXIT\n"),
    (0x00, "client-error", b"@KORVOD: 31.0 md5\n@ERROR: Unknown module 'open'\n"),
    (0x04 | 0x08, "client-secluded-early", b"@KORVOD: 30.0\n@KORVOD: OK\n"),
    (0x00, "client-old", b"@KORVOD: 29\n@KORVOD: OK\n"),
    (0x60, "client-old-list", b"@KORVOD: 24\nopen\tcomment\n"),
]:
    put("daemon_dialogue", name, bytes([mode]) + data)


# daemon_config: mode bit 0 chooses the secrets file; see the target.
put("daemon_config", "full", bytes([0]) + b"""# a daemon's configuration
uid = nobody
gid = nogroup
use chroot = yes
max connections = 4
syslog facility = daemon
pid file = /var/run/korvod.pid
port = 8730
address = 0.0.0.0
motd file = /etc/korvod.motd
dont compress = *.gz *.zip
&merge merge.inc
&include conf.d

[ftp]
        path = /home/ftp
        comment = ftp export area
        read only = yes
        list = yes
        hosts allow = 192.168.1.0/24 *.example.com
        hosts deny = *
        auth users = tridge, susan:ro, @staff:rw
        secrets file = /etc/korvod.secrets
        exclude = *.tmp .git/
        filter = - /private :n .rules
        refuse options = delete* c
        incoming chmod = Dg+s,ug+w,Fo-w,+X
        transfer logging = true
        log format = %t %a %m %f %b
        timeout = 600
        munge symlinks = no
        numeric ids = yes
        pre-xfer exec = /usr/bin/logger "start %KORVO_MODULE_NAME%"
[cvs]
        path = /data/cvs%HOME%
        comment = CVS repository \\
  continued
        max verbosity = 2
        fake super = yes
        write only = true
&include inc.conf
""")
put("daemon_config", "globals-only", bytes([4 | 2]) + b"port=873\nreverse lookup = no\n[m]\npath=/x\n")
put("daemon_config", "nested", bytes([0]) + b"&include ..\n&include inc.conf\n&merge conf.d\n[x]\n path = /x\n")
put("daemon_config", "secrets", bytes([1]) + b"joe:secret\n@staff:teampw\r\nann:pw2\n#comment\n\nbadline\n")
put("daemon_config", "secrets-loose", bytes([1 | 2 | 8]) + b"ann:pw2\n")
put("daemon_config", "secrets-group", bytes([1 | 4 | 0x40 | 0x10]) + b"@staff:teampw\nnobody:x\n")
