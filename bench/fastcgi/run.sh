#!/bin/bash
# PHP through zorval and through nginx, both in front of the same php-fpm
# pool (Unix socket, kept-alive connections), measured with wrk in one run,
# the two servers interleaved in each round. Rows:
#
#   hello          a small page, kept-alive client connections
#   hello-close    the same, one request per client connection
#   100k           a page of 100 KiB
#   app            the catalogue page of the small PHP application in app/
#                  (several includes, a form, a redirect), reached as /app/
#   cpu            gateway CPU time per request on the hello row (user +
#                  system of the server's processes)
#   stop, reload   the php-fpm pool stopped and started again, or
#                  reloaded, under load: answers that were errors
#   slow-clients   50 clients that stall on a 30 MiB answer: the server's
#                  resident memory and a normal client's p99 (and worst)
#                  latency from the moment their requests are sent, while
#                  their answers are buffered and then while they stall
#                  (SLOW_CLIENTS=4 SLOW_MB=1000: a few very large answers
#                  that the application sends as fast as it can)
#
# Ratios are zorval / nginx, taken within each round, the median of the
# rounds printed (higher is better for req/s, lower for CPU, memory and
# latency). A kept connection holds one php-fpm process: zorval
# keeps 16 (8 per worker), nginx keeps 2 per worker idle but opens as many
# as its clients need, so the pool has room for both at once.
#
#   bench/fastcgi/run.sh [build dir] [seconds per run] [connections] [rounds]
set -euo pipefail

BUILD=$(realpath "${1:-$(dirname "$0")/../../build}")
SECS=${2:-5}
CONNS=${3:-32}
ROUNDS=${4:-2}
SLOW_MB=${SLOW_MB:-30}
SLOW_CLIENTS=${SLOW_CLIENTS:-50}
HERE=$(realpath "$(dirname "$0")")
FPM=$(ls /usr/sbin/php-fpm* 2>/dev/null | head -1)
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
for tool in "$BUILD/bin/zorval" "$FPM" "$NGINX" "$(command -v wrk)"; do
    [ -x "$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done

# cores: the servers on two, php-fpm on four, wrk on four more, when the
# machine has them
# machine has them; one wrk thread per wrk core, so the client is not
# what is measured
SRV_CPUS="" FPM_CPUS="" WRK_CPUS="" WRK_THREADS=2
if [ "$(nproc)" -ge 10 ] && command -v taskset >/dev/null; then
    SRV_CPUS="taskset -c 0,1" FPM_CPUS="taskset -c 2-5" WRK_CPUS="taskset -c 6-9"
    WRK_THREADS=4
fi

TMP=$(mktemp -d /tmp/zv-bench-fastcgi.XXXXXX)
chmod 755 "$TMP"
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "${ZV_KEEP_TMP:-}" ] || rm -rf "$TMP"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
    for _ in $(seq 100); do
        (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2; exit 1
}

# the pages and the pool
mkdir -p "$TMP/www"
cat > "$TMP/www/hello.php" <<'PHP'
<?php
header("Content-Type: text/plain");
echo "Hello from PHP, request ", $_SERVER["REQUEST_URI"], "\n";
PHP
cat > "$TMP/www/100k.php" <<'PHP'
<?php
header("Content-Type: text/plain");
echo str_repeat("0123456789abcdef", 6400);
PHP
cat > "$TMP/www/big.php" <<'PHP'
<?php
// $_GET["mb"] MiB in 64 KiB pieces
$piece = str_repeat("0123456789abcdef", 4096);
$n = 16 * (int) ($_GET["mb"] ?? 30);
for ($i = 0; $i < $n; $i++) {
    echo $piece;
}
PHP
cp -r "$HERE/app" "$TMP/www/app"
chmod -R a+rX "$TMP/www"
cat > "$TMP/fpm.conf" <<CONF
[global]
pid = $TMP/fpm.pid
error_log = $TMP/fpm.log
daemonize = no
[bench]
user = nobody
group = nogroup
listen = $TMP/fpm.sock
listen.mode = 0666
listen.backlog = 4096
pm = static
pm.max_children = 48
pm.max_requests = 0
CONF
fpm_start() {
    $FPM_CPUS "$FPM" -R -n -y "$TMP/fpm.conf" >> "$TMP/fpm.out" 2>&1 &
    FPMPID=$!
    PIDS+=($FPMPID)
    for _ in $(seq 100); do [ -S "$TMP/fpm.sock" ] && break; sleep 0.05; done
}
fpm_start

# zorval with the tcp and fastcgi plug-ins, two workers
ZPORT=$(free_port)
cp -r "$BUILD/conf" "$TMP/zconf"
sed -i -E "s#^(\s+)Listen .*#\1Listen 127.0.0.1#; s#^(\s+)Port .*#\1Port $ZPORT#; \
s#^(\s+)Workers .*#\1Workers 2#; s#^(\s+)PidFile .*#\1PidFile $TMP/zorval.pid#; \
s#^(\s+)MaxKeepAliveRequest .*#\1MaxKeepAliveRequest 100000#; \
s#^(\s+)Indexfile .*#\1Indexfile index.html index.php#; \
s#^(\s+)Timeout .*#\1Timeout 120#" "$TMP/zconf/zorval.conf"
sed -i -E "s#^(\s+)DocumentRoot .*#\1DocumentRoot $TMP/www#" "$TMP/zconf/sites/default"
printf '[PLUGINS]\n    Load %s/plugins/tcp.so\n    Load %s/plugins/fastcgi.so\n' "$BUILD" "$BUILD" \
    > "$TMP/zconf/plugins.load"
cat > "$TMP/zconf/plugins/fastcgi/fastcgi.conf" <<CONF
[FASTCGI]
    RequestCapacity 256
    TempDir $TMP

[FASTCGI_SERVER]
    ServerName fpm
    ServerPath $TMP/fpm.sock
    MaxConnections 16
    MaxRequests 0

[FASTCGI_LOCATION]
    LocationName php
    ServerNames fpm
    KeepAlive on
    Match \.php$
CONF
$SRV_CPUS "$BUILD/bin/zorval" -c "$TMP/zconf" > "$TMP/zorval.out" 2>&1 &
ZPID=$!
PIDS+=($ZPID)
wait_port "$ZPORT"

# nginx, two workers, the same pool with kept-alive connections
NPORT=$(free_port)
mkdir -p "$TMP/nginx"
cat > "$TMP/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $TMP/nginx;
    fastcgi_temp_path $TMP/nginx;
    proxy_temp_path $TMP/nginx;
    uwsgi_temp_path $TMP/nginx;
    scgi_temp_path $TMP/nginx;
    keepalive_requests 100000;
    upstream fpm { server unix:$TMP/fpm.sock; keepalive 2; }
    server {
        listen 127.0.0.1:$NPORT;
        root $TMP/www;
        index index.html index.php;
        location ~ \.php\$ {
            fastcgi_pass fpm;
            fastcgi_keep_conn on;
            fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
            fastcgi_param SCRIPT_NAME \$fastcgi_script_name;
            fastcgi_param REQUEST_URI \$request_uri;
            fastcgi_param DOCUMENT_ROOT \$document_root;
            fastcgi_param QUERY_STRING \$query_string;
            fastcgi_param REQUEST_METHOD \$request_method;
            fastcgi_param CONTENT_TYPE \$content_type;
            fastcgi_param CONTENT_LENGTH \$content_length;
            fastcgi_param SERVER_PROTOCOL \$server_protocol;
            fastcgi_param REMOTE_ADDR \$remote_addr;
            fastcgi_param REMOTE_PORT \$remote_port;
            fastcgi_param SERVER_ADDR \$server_addr;
            fastcgi_param SERVER_NAME \$server_name;
            fastcgi_param SERVER_PORT \$server_port;
            fastcgi_param GATEWAY_INTERFACE CGI/1.1;
        }
    }
}
CONF
$SRV_CPUS "$NGINX" -c "$TMP/nginx/nginx.conf" -p "$TMP/nginx" > "$TMP/nginx.out" 2>&1 &
NPID=$!
PIDS+=($NPID)
wait_port "$NPORT"

check() {
    local body
    body=$(curl -s "http://127.0.0.1:$1/hello.php?check")
    [ "$body" = "Hello from PHP, request /hello.php?check" ] || { echo "$2 answers: $body" >&2; exit 1; }
    curl -s "http://127.0.0.1:$1/app/" | grep -q "<h1>Catalogue</h1>" ||
        { echo "$2: no catalogue page" >&2; exit 1; }
    local loc
    loc=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -d item=2 -d qty=3 \
          "http://127.0.0.1:$1/app/order.php")
    [ "$loc" = "303 http://127.0.0.1:$1/app/thanks.php?item=2&qty=3" ] ||
        { echo "$2: order answers $loc" >&2; exit 1; }
}
check "$ZPORT" zorval
check "$NPORT" nginx

port_of() { [ "$1" = nginx ] && echo "$NPORT" || echo "$ZPORT"; }
# the server's processes: zorval's one, nginx's master and workers
pids_of() {
    if [ "$1" = nginx ]; then echo "$NPID $(pgrep -P "$NPID" | tr '\n' ' ')"; else echo "$ZPID"; fi
}
cpu_ticks() {
    local t=0
    for p in $(pids_of "$1"); do
        t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat")))
    done
    echo "$t"
}
rss_kib() {
    local t=0
    for p in $(pids_of "$1"); do
        t=$((t + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status")))
    done
    echo "$t"
}

# wrk: prints "<req/s> <requests>"
run_wrk() {
    local port=$1 path=$2; shift 2
    $WRK_CPUS wrk -t"$WRK_THREADS" -c"$CONNS" -d"${SECS}s" "$@" "http://127.0.0.1:$port$path" |
        awk '/Requests\/sec/ {rps=$2} / requests in / {n=$1}
             /Non-2xx|Socket errors/ {print "#", $0 > "/dev/stderr"} END {print rps, n}'
}

# per row: the value of each server in the present round, and the ratios
# of the rounds (each taken within its round, against the machine's drift)
declare -A cur ratios
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
ratio() { echo "${ratios[$1]}" | median; }
TCK=$(getconf CLK_TCK)

rows=(${ROWS:-hello hello-close 100k app})
declare -A path=([hello]=/hello.php [hello-close]=/hello.php [100k]=/100k.php [app]=/app/ [appdirect]=/app/index.php)
echo "php-fpm behind each server, $CONNS connections, ${SECS}s per run, $ROUNDS rounds"
for row in "${rows[@]}" cpu; do
    ratios[$row]=""
done
for round in $(seq "$ROUNDS"); do
    for row in "${rows[@]}"; do
        for name in zorval nginx; do
            extra=()
            [ "$row" = hello-close ] && extra=(-H "Connection: close")
            before=$(cpu_ticks "$name")
            read -r r n < <(run_wrk "$(port_of "$name")" "${path[$row]}" "${extra[@]}")
            after=$(cpu_ticks "$name")
            printf "round %d %-12s %-7s %10.0f req/s\n" "$round" "$row" "$name" "$r"
            cur[$row,$name]=$r
            if [ "$row" = hello ]; then
                us=$(echo "($after - $before) * 1000000 / $TCK / $n" | bc -l)
                printf "round %d %-12s %-7s %10.1f us of CPU per request\n" "$round" cpu "$name" "$us"
                cur[cpu,$name]=$us
            fi
        done
        ratios[$row]+=" $(echo "${cur[$row,zorval]} / ${cur[$row,nginx]}" | bc -l)"
        if [ "$row" = hello ]; then
            ratios[cpu]+=" $(echo "${cur[cpu,zorval]} / ${cur[cpu,nginx]}" | bc -l)"
        fi
    done
done

# system calls per request of each server on the hello rows (SYSCALLS=1;
# strace slows the servers down, so this runs apart from the timed rows)
if [ -n "${SYSCALLS:-}" ] && command -v strace >/dev/null; then
    for row in ${SYSCALL_ROWS:-hello hello-close}; do
        for name in zorval nginx; do
            extra=()
            [ "$row" = hello-close ] && extra=(-H "Connection: close")
            args=()
            for p in $(pids_of "$name"); do args+=(-p "$p"); done
            strace -f -c -o "$TMP/strace.$name" "${args[@]}" 2>/dev/null &
            STPID=$!
            sleep 0.5
            read -r r n < <(run_wrk "$(port_of "$name")" "${path[$row]}" "${extra[@]}")
            kill -INT "$STPID"
            wait "$STPID" 2>/dev/null || true
            calls=$(awk '$NF == "total" {print $4}' "$TMP/strace.$name")
            printf "syscalls %-12s %-7s %6.1f per request (%s)\n" "$row" "$name" \
                "$(echo "$calls / $n" | bc -l)" \
                "$(sort -k4 -n -r "$TMP/strace.$name" | awk 'NR > 2 && $NF != "total" && NF >= 5 {printf "%s %s ", $NF, $4}' | cut -c1-120)"
        done
    done
fi

# slow clients: they ask for the big answer, read a little, then stall.
# The normal client's run starts as soon as their requests are sent, so it
# covers the time their answers are taken from the application and
# buffered (memory, then temporary files), not only the quiet time after.
cat > "$TMP/stall.py" <<'PY'
import socket, sys, time
port, n, mb = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
socks = []
for _ in range(n):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /big.php?mb=%d HTTP/1.1\r\nHost: a\r\n\r\n" % mb)
    socks.append(s)
print("sent", flush=True)
for s in socks:
    s.recv(1024)
print("stalling", flush=True)
time.sleep(3600)
PY
# the temporary files' folder: both servers buffer there
slow_run() {
    local name=$1 port
    port=$(port_of "$name")
    python3 "$TMP/stall.py" "$port" "$SLOW_CLIENTS" "$SLOW_MB" > "$TMP/stall.out" &
    SPID=$!
    for _ in $(seq 200); do grep -q sent "$TMP/stall.out" 2>/dev/null && break; sleep 0.02; done
    local STPID=""
    if [ -n "${SLOW_TRACE:-}" ] && command -v strace >/dev/null; then
        # where the time goes (SLOW_TRACE=1): every system call of the
        # server's processes with its duration, summed up below
        local args=()
        for p in $(pids_of "$name"); do args+=(-p "$p"); done
        strace -f -T -o "$TMP/slow.$name.trace" "${args[@]}" 2>/dev/null &
        STPID=$!
    fi
    out=$($WRK_CPUS wrk -t2 -c4 -d"${SECS}s" --latency "http://127.0.0.1:$port/hello.php")
    if [ -n "$STPID" ]; then
        kill -INT "$STPID"
        wait "$STPID" 2>/dev/null || true
        python3 - "$TMP/slow.$name.trace" "$name" <<'PY'
import collections, re, sys
calls = collections.defaultdict(lambda: [0, 0.0, 0])  # count, seconds, bytes
slow = collections.Counter()
for line in open(sys.argv[1]):
    m = re.match(r"\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+).*<([\d.]+)>", line)
    if not m:
        continue
    name, res, secs = m.group(1), int(m.group(3)), float(m.group(4))
    c = calls[name]
    c[0] += 1
    c[1] += secs
    if name in ("pwrite64", "write", "writev", "sendfile", "read", "recvfrom", "sendmsg") and res > 0:
        c[2] += res
    if secs > 0.01 and name not in ("epoll_wait", "epoll_pwait", "nanosleep", "clock_nanosleep", "futex", "accept4"):
        slow[name] += 1
top = sorted(calls.items(), key=lambda kv: -kv[1][1])[:8]
print("trace %s: " % sys.argv[2] + ", ".join(
    "%s %d calls %.3f s%s" % (k, v[0], v[1], " %.0f KiB/call" % (v[2] / v[0] / 1024) if v[2] else "")
    for k, v in top))
print("trace %s: calls over 10 ms (waits left out): %s" % (sys.argv[2], dict(slow) or "none"))
PY
    fi
    slow_rss[$name]=$(rss_kib "$name")
    slow_p99[$name]=$(echo "$out" | awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub("us","",v); v/=1000}
        else if (v ~ /ms$/) {sub("ms","",v)} else if (v ~ /s$/) {sub("s","",v); v*=1000}; print v}')
    slow_max[$name]=$(echo "$out" | awk '$1 == "Latency" {v=$4; if (v ~ /us$/) {sub("us","",v); v/=1000}
        else if (v ~ /ms$/) {sub("ms","",v)} else if (v ~ /s$/) {sub("s","",v); v*=1000}; print v}')
    slow_rps[$name]=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
    printf "slow-clients %-7s RSS %8d KiB, normal client p99 %8.2f ms, max %8.2f ms, %8.0f req/s (%s stalled on %s MiB)\n" \
        "$name" "${slow_rss[$name]}" "${slow_p99[$name]}" "${slow_max[$name]}" "${slow_rps[$name]}" \
        "$SLOW_CLIENTS" "$SLOW_MB"
    kill "$SPID" 2>/dev/null || true
    wait "$SPID" 2>/dev/null || true
    sleep 1
}
declare -A slow_rss slow_p99 slow_max slow_rps
for name in zorval nginx; do
    slow_run "$name"
done

# restarts of the pool, two seconds into a run of RESTART_SECS seconds:
# "stop" stops it (SIGTERM, as a service stop does) and starts it again
# RESTART_DOWN seconds later, "reload" is php-fpm's graceful reload
# (SIGUSR2). Counted: the answers that were errors (non-2xx statuses and
# socket errors) against all answers.
RESTART_SECS=${RESTART_SECS:-10}
RESTART_DOWN=${RESTART_DOWN:-1}
declare -A rs_err rs_all
for how in ${RESTART_HOW:-stop reload}; do
for name in zorval nginx; do
    port=$(port_of "$name")
    $WRK_CPUS wrk -t"$WRK_THREADS" -c"$CONNS" -d"${RESTART_SECS}s" "http://127.0.0.1:$port/hello.php" \
        > "$TMP/restart.$name" 2>&1 &
    WPID=$!
    sleep 2
    if [ "$how" = reload ]; then
        # php-fpm's graceful reload: the master starts itself anew on the
        # same listening socket and replaces its processes
        kill -USR2 "$FPMPID"
    else
        kill -TERM "$FPMPID"
        wait "$FPMPID" 2>/dev/null || true
        sleep "$RESTART_DOWN"
        fpm_start
    fi
    wait "$WPID" || true
    read -r all non2xx sock < <(awk '/ requests in / {n=$1} /Non-2xx/ {e=$NF}
        /Socket errors/ {gsub(",", ""); s=$4+$6+$8+$10} END {print n+0, e+0, s+0}' "$TMP/restart.$name")
    rs_err[$how,$name]=$((non2xx + sock))
    rs_all[$how,$name]=$all
    printf "%-12s %-7s %8d errors of %8d answers (%d error statuses, %d socket errors)\n" \
        "$how" "$name" "${rs_err[$how,$name]}" "$all" "$non2xx" "$sock"
    sleep 1
done
done

echo "ratios zorval/nginx, median of the rounds' ratios"
for row in "${rows[@]}"; do
    printf "  %-12s req/s   %.2f\n" "$row" "$(ratio "$row")"
done
printf "  %-12s CPU/req %.2f (lower is better)\n" cpu "$(ratio cpu)"
printf "  %-12s RSS     %.2f  p99 %.2f  max %.2f (lower is better)\n" slow-clients \
    "$(echo "${slow_rss[zorval]} / ${slow_rss[nginx]}" | bc -l)" \
    "$(echo "${slow_p99[zorval]} / ${slow_p99[nginx]}" | bc -l)" \
    "$(echo "${slow_max[zorval]} / ${slow_max[nginx]}" | bc -l)"
for how in ${RESTART_HOW:-stop reload}; do
    printf "  %-12s errors  %.2f  (%d against %d; lower is better)\n" "$how" \
        "$(echo "${rs_err[$how,zorval]} / (${rs_err[$how,nginx]} + 0.000001)" | bc -l)" \
        "${rs_err[$how,zorval]}" "${rs_err[$how,nginx]}"
done
