#!/usr/bin/env python3
"""Writes the hostile and the good update archives beside this script.

Run it again after changing it; the archives are committed so the tests need no Python."""
import io
import os
import stat
import struct
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def entry(name, mode=0o644, kind=stat.S_IFREG):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.create_system = 3  # Unix: the mode travels in the external attributes
    info.external_attr = (kind | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def archive(entries, force_zip64=False):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        for info, data in entries:
            if force_zip64:
                with z.open(info, "w", force_zip64=True) as out:
                    out.write(data)
            else:
                z.writestr(info, data)
    return buffer.getvalue()


def link(name, target):
    return entry(name, 0o777, stat.S_IFLNK), target.encode()


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as out:
        out.write(data)


good = archive([
    (entry("application.json"), b'{"version": 2}\n'),
    (entry("bin/", 0o755, stat.S_IFDIR), b""),
    (entry("bin/tessavinbundleweb", 0o755), b"#!/bin/sh\necho new\n"),
    (entry("www/index.html"), b"<p>version 2</p>\n"),
    link("www/current.html", "index.html"),
])
write("good.zip", good)

write("dotdot.zip", archive([(entry("application.json"), b"{}"), (entry("../x"), b"out")]))
write("absolute.zip", archive([(entry("/tmp/tessavinbundle-absolute"), b"out")]))
write("backslash.zip", archive([(entry("www\\..\\..\\x"), b"out")]))
write("symlink_escape.zip", archive([link("www/up", "../../outside"), (entry("a.txt"), b"a")]))
write("symlink_absolute.zip", archive([link("etc", "/etc")]))
write("through_link.zip", archive([link("lib", "www"), (entry("lib/x.txt"), b"x")]))

# A NUL hidden in a name: Python refuses to write one, so the stored bytes are patched.
nul = archive([(entry("aXb.txt"), b"x")]).replace(b"aXb.txt", b"a\x00b.txt")
write("nul.zip", nul)
# A name in another encoding than UTF-8 (Latin-1 "café.html"), without the UTF-8 flag.
write("not_utf8.zip", archive([(entry("index.html"), b"i"), (entry("cafX.html"), b"x")])
      .replace(b"cafX.html", b"caf\xe9.html"))

# A bomb: two small entries whose headers declare 3 GiB each (the sizes are patched in the
# local and the central headers alike, so the archive is consistent and only its sizes lie).
data = bytearray(archive([(entry("big1.bin"), b"\0" * 16), (entry("big2.bin"), b"\0" * 16)]))
for signature, field in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
    at = 0
    while (at := data.find(signature, at)) >= 0:
        struct.pack_into("<I", data, at + field, 3 * 1024 ** 3)
        at += 4
write("bomb.zip", bytes(data))

write("truncated.zip", good[: len(good) // 2])

# Written by a careless packer: every entry writable by everyone.
write("world_writable.zip", archive([
    (entry("www/", 0o777, stat.S_IFDIR), b""),
    (entry("www/index.html", 0o666), b"<p>open to all</p>\n"),
    (entry("run", 0o777), b"#!/bin/sh\n"),
]))
write("not_a_zip.zip", b"<html><body>502 Bad Gateway</body></html>\n")

# Sound structure, but the last entry's data is damaged: found only while unpacking, after
# the other entries were written.
many = archive([(entry("application.json"), b'{"version": 3}\n')] +
               [(entry("www/page%02d.html" % i), (b"page %d " % i) * 200) for i in range(5)] +
               [(entry("zz_last.bin"), b"L" * 4000)])
damaged = bytearray(many)
offset = damaged.find(b"zz_last.bin") + len("zz_last.bin")
for i in range(offset + 4, offset + 12):
    damaged[i] ^= 0xFF
write("damaged_last.zip", bytes(damaged))
