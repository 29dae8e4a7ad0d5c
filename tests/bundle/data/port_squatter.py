# A hostile program of another local user: it watches the process table for programs whose
# executable's name contains argv[1], takes the ports their command lines name (--port=N,
# --secureport=N) on 127.0.0.1 before they can, and answers every request there with a page of
# its own. It writes "took N" or "missed N" for each port, and ends after argv[2] seconds. With
# argv[3], a FIFO, it writes a byte there after each port, for a child that binds once told.
import os
import socket
import sys
import threading
import time

name = sys.argv[1]
deadline = time.time() + float(sys.argv[2])
body = b"<!doctype html><title>Squatter</title><p>not the child</p>"
answer = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
          % len(body)) + body


def serve(listener):
    while True:
        connection, _ = listener.accept()
        try:
            connection.settimeout(2)
            connection.recv(65536)
            connection.sendall(answer)
        except OSError:
            pass
        finally:
            connection.close()


notice = sys.argv[3] if len(sys.argv) > 3 else None


def tell():
    if notice is None:
        return
    try:
        fd = os.open(notice, os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, b"x")
        os.close(fd)
    except OSError:  # nobody waits for it
        pass


seen = set()
while time.time() < deadline:
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or pid in seen:
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if not words or name.encode() not in os.path.basename(words[0]):
            continue
        seen.add(pid)
        for word in words[1:]:
            if not (word.startswith(b"--port=") or word.startswith(b"--secureport=")):
                continue
            port = int(word.split(b"=", 1)[1])
            listener = socket.socket()
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                listener.bind(("127.0.0.1", port))
                listener.listen(16)
            except OSError:
                listener.close()
                print("missed", port, flush=True)
                tell()
                continue
            print("took", port, flush=True)
            threading.Thread(target=serve, args=(listener,), daemon=True).start()
            tell()
    # Another user's program has no event for a process starting (the kernel's process
    # connector needs privileges it lacks): it polls, as a real attacker would.
    time.sleep(0.001)
