#!/usr/bin/python3
# A stand-in for the Ollama and llama.cpp server programs in the service tests; a test copies it
# under the program's name (ollama, llama-server, llama) into a scratch folder. Run directly by
# the interpreter line, so the process keeps this file's name as its command name.
#
# It writes what it was started with (argv, working folder, environment) to "<path>.record.json"
# and then does what "<path>.mode" says:
#   listen        listen on the address it was given (OLLAMA_HOST, or --host/--port) until ended
#   ignore-term   the same, with SIGTERM ignored
#   exit N        exit with code N at once
#   signal N      end itself with signal N
# In the listening modes SIGUSR1 renames the process to "renamed" (a process that changed under
# its pid), and the record is written only once the socket listens.
import json
import os
import signal
import socket
import sys
import time

me = os.path.abspath(sys.argv[0])
try:
    with open(me + ".mode") as f:
        mode = f.read().split()
except FileNotFoundError:
    mode = ["listen"]

print("fake service started:", " ".join(sys.argv), flush=True)
print("fake service error stream", file=sys.stderr, flush=True)


def record():
    with open(me + ".record.json.tmp", "w") as f:
        json.dump({"argv": sys.argv, "cwd": os.getcwd(), "env": dict(os.environ)}, f)
    os.rename(me + ".record.json.tmp", me + ".record.json")


if mode[0] == "exit":
    record()
    sys.exit(int(mode[1]))
if mode[0] == "signal":
    record()
    if int(mode[1]) not in (signal.SIGKILL, signal.SIGSTOP):
        signal.signal(int(mode[1]), signal.SIG_DFL)
    os.kill(os.getpid(), int(mode[1]))
    time.sleep(5)
    sys.exit(99)

if "OLLAMA_HOST" in os.environ and os.path.basename(me) == "ollama":
    host, _, port = os.environ["OLLAMA_HOST"].rpartition(":")
    host = host.strip("[]")
else:
    host = sys.argv[sys.argv.index("--host") + 1]
    port = sys.argv[sys.argv.index("--port") + 1]
family = socket.AF_INET6 if ":" in host else socket.AF_INET
server = socket.socket(family, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((host, int(port)))
server.listen(8)


def rename(signum, frame):
    with open("/proc/self/comm", "w") as f:
        f.write("renamed")


signal.signal(signal.SIGUSR1, rename)
if mode[0] == "ignore-term":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
record()
while True:
    try:
        conn, _ = server.accept()
        conn.close()
    except InterruptedError:
        pass
