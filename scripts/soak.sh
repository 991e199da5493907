#!/usr/bin/env bash
# Churn soak of tarpon-serve on loopback: many short viewer sessions (UDP and
# TCP; ended by TEARDOWN, by closing, or left silent for the server to
# reclaim) beside one continuity viewer that plays throughout.  Prints RSS,
# descriptor and CPU samples of the server, the join/leave totals of its
# report lines and the continuity viewer's share of the frames.  Not part of
# CI's default run; bounded by --minutes and stops by itself.
set -euo pipefail

usage() {
    cat <<USAGE
Usage: scripts/soak.sh [--minutes N] [--workers N] [--silent PERCENT] [--half-requests N] [--build-dir DIR]

Runs the churn for N minutes (default 10) with N parallel churning viewers
(default 8) against DIR/tools/tarpon-serve (default build; build it first
with scripts/test.sh).  PERCENT of the sessions (default 3) go silent: they
stop reading and sending, and are closed 75 s later if the server has not
reclaimed them by then.  With --half-requests N, N connections that send half
a request and wait are held throughout (each one the server closes is opened
again at once).  Loopback only.  The exit status is 0 when the goals
hold: RSS slope under 50 KB/min after the first fifth, descriptors back to
their start value, as many leaves as joins, and the continuity viewer
receiving at least 99.9 % of the frames; 1 otherwise.
USAGE
}

minutes=10
workers=8
silent=3
half=0
build=build
while [ $# -gt 0 ]; do
    case "$1" in
        --minutes) minutes="${2:-}"; shift 2 ;;
        --workers) workers="${2:-}"; shift 2 ;;
        --silent) silent="${2:-}"; shift 2 ;;
        --half-requests) half="${2:-}"; shift 2 ;;
        --build-dir) build="${2:-}"; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "soak.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    esac
done
case "$minutes$workers$silent$half" in ''|*[!0-9.]*) echo "soak.sh: --minutes, --workers, --silent and --half-requests take numbers" >&2; exit 2 ;; esac

top=$(cd "$(dirname "$0")/.." && pwd)
serve="$top/$build/tools/tarpon-serve"
if [ ! -x "$serve" ]; then
    echo "soak.sh: $serve is missing; build it first with scripts/test.sh" >&2
    exit 1
fi
work=$(mktemp -d /tmp/tarpon-soak.XXXXXX)
server_pid=""
cleanup() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then kill -KILL "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# Two seconds of 25 fps H.264 with a keyframe every 12 frames, looped.
ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 -pix_fmt yuv420p -bf 0 \
    -x264-params repeat-headers=1:keyint=12:min-keyint=12:scenecut=0 "$work/clip.h264"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$serve" --port "$port" --loop "$work/clip.h264" > "$work/serve.out" 2> "$work/serve.err" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/serve.out" ] && break; sleep 0.1; done
if [ ! -s "$work/serve.out" ]; then
    echo "soak.sh: tarpon-serve did not start:" >&2
    cat "$work/serve.err" >&2
    exit 1
fi

set +e
python3 - "$server_pid" "$port" "$minutes" "$workers" "$work/serve.err" "$silent" "$half" <<'PY'
import multiprocessing, os, random, re, socket, struct, sys, threading, time

pid, port, minutes, workers, log = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
silent_share = float(sys.argv[6]) / 100
half_requests = int(sys.argv[7])
URL = "rtsp://127.0.0.1:%d/live" % port
FPS = 25
stop = threading.Event()
lock = threading.Lock()
counts = {"sessions": 0, "udp": 0, "tcp": 0, "teardown": 0, "close": 0, "silent": 0, "failed": 0}
silent = []  # (socket, time it went silent)


pending = {}  # bytes read past an answer, by socket


def request(s, method, url, cseq, headers=""):
    s.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, url, cseq, headers)).encode())
    data = pending.pop(s, b"")
    deadline = time.time() + 10
    while time.time() < deadline:
        while data[:1] == b"$" and len(data) >= 4:
            n = struct.unpack(">H", data[2:4])[0]
            if len(data) < 4 + n:
                break
            data = data[4 + n:]
        end = data.find(b"\r\n\r\n")
        if data[:1] not in (b"", b"$") and end >= 0:
            m = re.search(rb"Content-Length: *(\d+)", data[:end])
            length = int(m.group(1)) if m else 0
            if len(data) >= end + 4 + length:
                pending[s] = data[end + 4 + length:]
                return data[:end + 4 + length].decode("latin-1")
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    raise OSError("no answer to " + method)


def open_session(name, tcp):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    answer = request(s, "DESCRIBE", URL, 1, "Accept: application/sdp\r\n")
    control = re.search(r"m=.*?a=control:(\S+)", answer.split("\r\n\r\n", 1)[1], re.S).group(1)
    track = control if control.startswith("rtsp:") else URL + "/" + control
    transport = "RTP/AVP/TCP;unicast;interleaved=0-1" if tcp else "RTP/AVP;unicast;client_port=%d-%d"
    udp = None
    if not tcp:
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        p = udp.getsockname()[1]
        transport = transport % (p, p + 1)
    auth = 'Authorization: Digest username="%s", realm="r", nonce="n", uri="%s", response="x"\r\n' % (name, track)
    answer = request(s, "SETUP", track, 2, "Transport: %s\r\n%s" % (transport, auth))
    session = re.search(r"Session: *([0-9A-Fa-f]+)", answer).group(1)
    request(s, "PLAY", URL + "/", 3, "Session: %s\r\nRange: npt=0.000-\r\n" % session)
    return s, udp, session


def churn(index):
    rng = random.Random(index)
    n = 0
    while not stop.is_set():
        n += 1
        tcp = rng.random() < 0.5
        try:
            s, udp, session = open_session("churn-%d-%d" % (index, n), tcp)
            end = time.time() + rng.uniform(0.2, 1.5)
            s.settimeout(0.1)
            while time.time() < end and not stop.is_set():
                try:
                    if not s.recv(65536):
                        break
                except socket.timeout:
                    pass
            how = rng.random()
            if how < silent_share:
                # Gone quiet without a word: the server reclaims it.
                with lock:
                    silent.append((s, time.time()))
                kind = "silent"
            elif how < silent_share + (1 - silent_share) * 0.47:
                request(s, "TEARDOWN", URL + "/", 4, "Session: %s\r\n" % session)
                s.close()
                kind = "teardown"
            else:
                s.close()
                kind = "close"
            pending.pop(s, None)
            if udp:
                udp.close()
            with lock:
                counts["sessions"] += 1
                counts["tcp" if tcp else "udp"] += 1
                counts[kind] += 1
        except (OSError, AttributeError):
            with lock:
                counts["failed"] += 1
            time.sleep(0.1)


def continuity_viewer(frames, finished, error, stop):
    # Its own process, so that the churning threads never hold it back.
    try:
        s, _, session = open_session("continuity", True)
        s.settimeout(1)
        buffer = pending.pop(s, b"")
        last_timestamp = b""
        last_keepalive = time.time()
        while not stop.is_set():
            if time.time() - last_keepalive > 20:
                s.sendall(("GET_PARAMETER %s/ RTSP/1.0\r\nCSeq: 9\r\nSession: %s\r\n\r\n" % (URL, session)).encode())
                last_keepalive = time.time()
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                error.value = b"the server closed the continuity viewer's connection"
                break
            buffer += chunk
            while True:
                if buffer[:1] == b"$":
                    if len(buffer) < 4:
                        break
                    n = struct.unpack(">H", buffer[2:4])[0]
                    if len(buffer) < 4 + n:
                        break
                    packet = buffer[4:4 + n]
                    # A frame is the run of slice packets with one RTP
                    # timestamp (parameter sets carry their own).
                    if buffer[1] == 0 and len(packet) >= 14:
                        nal = packet[12] & 0x1F
                        if nal == 28:
                            nal = packet[13] & 0x1F
                        if nal in (1, 5) and packet[4:8] != last_timestamp:
                            last_timestamp = packet[4:8]
                            frames.value += 1
                    buffer = buffer[4 + n:]
                elif buffer[:4] == b"RTSP":
                    end = buffer.find(b"\r\n\r\n")
                    if end < 0:
                        break
                    buffer = buffer[end + 4:]
                elif len(buffer) >= 4:
                    error.value = b"the interleaved stream lost its framing"
                    stop.set()
                    break
                else:
                    break
        s.close()
    except OSError as e:
        error.value = str(e).encode()[:200]
    finished.set()


half_counts = {"opened": 0, "closed": 0}


def hold_half_requests():
    # N connections with half a request each, opened again as the server
    # closes them, so that N are held all the time.
    held = []
    while not stop.is_set():
        for s in list(held):
            try:
                s.setblocking(False)
                gone = s.recv(4096) == b""
            except BlockingIOError:
                gone = False
            except OSError:
                gone = True
            if gone:
                s.close()
                held.remove(s)
                half_counts["closed"] += 1
        while len(held) < half_requests and not stop.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.sendall(("OPTIONS %s RTSP/1.0\r\nCSeq: 1\r\n" % URL).encode())
                held.append(s)
                half_counts["opened"] += 1
            except OSError:
                time.sleep(0.1)
                break
        time.sleep(0.2)
    for s in held:
        s.close()


def sample():
    with open("/proc/%d/status" % pid) as f:
        rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
    fds = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    return rss, fds, ticks / os.sysconf("SC_CLK_TCK")


def log_counts():
    with open(log, errors="replace") as f:
        text = f.read()
    return len(re.findall(r"\) joined$", text, re.M)), len(re.findall(r"\) left$", text, re.M))


time.sleep(1)
rss0, fds0, cpu0 = sample()
print("start: RSS %d KB, %d descriptors" % (rss0, fds0), flush=True)
frames = multiprocessing.Value("l", 0)
error = multiprocessing.Array("c", 256)
finished, viewer_stop = multiprocessing.Event(), multiprocessing.Event()
viewer = multiprocessing.Process(target=continuity_viewer, args=(frames, finished, error, viewer_stop))
viewer.start()
time.sleep(1)
time.sleep(4)
warm_frames, warm_time = frames.value, time.time()
threads = [threading.Thread(target=churn, args=(i,)) for i in range(workers)]
if half_requests:
    threads.append(threading.Thread(target=hold_half_requests))
for t in threads:
    t.start()
started = time.time()
duration = minutes * 60
interval = 30 if duration >= 300 else 10
samples = []
last_cpu, last_time = cpu0, started
while time.time() - started < duration:
    time.sleep(min(interval, max(0.1, duration - (time.time() - started))))
    rss, fds, cpu = sample()
    now = time.time()
    joins, leaves = log_counts()
    with lock:
        sessions = counts["sessions"]
        # Silent viewers past the server's 65 s reclamation are closed here.
        for entry in [e for e in silent if now - e[1] > 75]:
            entry[0].close()
            silent.remove(entry)
    samples.append((now - started, rss))
    print("t=%5.0fs  RSS %6d KB  fds %5d  CPU %5.1f%%  sessions %6d  joins %6d  leaves %6d" %
          (now - started, rss, fds, 100 * (cpu - last_cpu) / (now - last_time), sessions, joins, leaves), flush=True)
    last_cpu, last_time = cpu, now
stop.set()
viewer_stop.set()
# Counted from a few seconds in: a new viewer first gets the frames the
# track keeps queued, all at once.
viewer_frames = frames.value - warm_frames
viewer_elapsed = time.time() - warm_time
viewer.join(10)
for t in threads:
    t.join()
with lock:
    for s, _ in silent:
        s.close()
    silent.clear()
# Sessions end as their connections close; wait for the last leaves.
deadline = time.time() + 20
while time.time() < deadline:
    joins, leaves = log_counts()
    rss, fds, cpu = sample()
    if joins == leaves and fds <= fds0:
        break
    time.sleep(0.5)
joins, leaves = log_counts()
rss, fds, cpu = sample()

warm = [p for p in samples if p[0] >= duration / 5]
slope = 0.0
if len(warm) >= 2:
    mx = sum(p[0] for p in warm) / len(warm)
    my = sum(p[1] for p in warm) / len(warm)
    sxx = sum((p[0] - mx) ** 2 for p in warm)
    slope = 60 * sum((p[0] - mx) * (p[1] - my) for p in warm) / sxx if sxx else 0.0
viewer_error = error.value.decode(errors="replace")
expected = viewer_elapsed * FPS
share = 100.0 * viewer_frames / expected if expected > 0 else 0.0
print("sessions: %(sessions)d (UDP %(udp)d, TCP %(tcp)d; TEARDOWN %(teardown)d, closed %(close)d, silent %(silent)d; "
      "failed to start %(failed)d)" % counts)
print("joins %d, leaves %d" % (joins, leaves))
if half_requests:
    print("half-request connections: %d held throughout, %d opened, %d closed by the server" %
          (half_requests, half_counts["opened"], half_counts["closed"]))
print("RSS: start %d KB, end %d KB, slope after warm-up %.1f KB/min" % (rss0, rss, slope))
print("descriptors: start %d, end %d" % (fds0, fds))
print("CPU: %.1f s over %.0f s (%.1f %% of one core)" % (cpu - cpu0, duration, 100 * (cpu - cpu0) / duration))
print("continuity viewer: %d frames in %.1f s, %.2f %% of %.0f expected%s" %
      (viewer_frames, viewer_elapsed, share, expected, (" (" + viewer_error + ")") if viewer_error else ""))
ok = slope < 50 and fds <= fds0 and joins == leaves and share >= 99.9 and not viewer_error
print("goals " + ("met" if ok else "NOT met"))
sys.exit(0 if ok else 1)
PY
status=$?
set -e
kill -INT "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""
exit "$status"
