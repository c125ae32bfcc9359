#!/bin/bash
# A small PHP page through zorval and through nginx, both in front of the
# same php-fpm pool (Unix socket, kept-alive connections), measured with wrk
# one after the other in one run. Prints requests per second and the ratio.
#
# A kept connection holds one php-fpm process, so the pool has room for both
# gateways' kept connections: 4 for zorval (MaxConnections 4 over two
# workers) and 4 for nginx (keepalive 2 in each of its two workers).
#
#   bench/fastcgi/run.sh [build dir] [seconds per run] [connections]
set -euo pipefail

BUILD=$(realpath "${1:-$(dirname "$0")/../../build}")
SECS=${2:-5}
CONNS=${3:-32}
FPM=$(ls /usr/sbin/php-fpm* 2>/dev/null | head -1)
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
for tool in "$BUILD/bin/zorval" "$FPM" "$NGINX" "$(command -v wrk)"; do
    [ -x "$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done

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

# the page and the pool
mkdir -p "$TMP/www"
cat > "$TMP/www/hello.php" <<'PHP'
<?php
header("Content-Type: text/plain");
echo "Hello from PHP, request ", $_SERVER["REQUEST_URI"], "\n";
PHP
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
pm = static
pm.max_children = 8
pm.max_requests = 0
CONF
"$FPM" -R -n -y "$TMP/fpm.conf" > "$TMP/fpm.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -S "$TMP/fpm.sock" ] && break; sleep 0.05; done

# zorval with the tcp and fastcgi plug-ins, two workers
ZPORT=$(free_port)
cp -r "$BUILD/conf" "$TMP/zconf"
sed -i -E "s#^(\s+)Listen .*#\1Listen 127.0.0.1#; s#^(\s+)Port .*#\1Port $ZPORT#; \
s#^(\s+)Workers .*#\1Workers 2#; s#^(\s+)PidFile .*#\1PidFile $TMP/zorval.pid#; \
s#^(\s+)MaxKeepAliveRequest .*#\1MaxKeepAliveRequest 100000#" "$TMP/zconf/zorval.conf"
sed -i -E "s#^(\s+)DocumentRoot .*#\1DocumentRoot $TMP/www#" "$TMP/zconf/sites/default"
printf '[PLUGINS]\n    Load %s/plugins/tcp.so\n    Load %s/plugins/fastcgi.so\n' "$BUILD" "$BUILD" \
    > "$TMP/zconf/plugins.load"
cat > "$TMP/zconf/plugins/fastcgi/fastcgi.conf" <<CONF
[FASTCGI_SERVER]
    ServerName fpm
    ServerPath $TMP/fpm.sock
    MaxConnections 4
    MaxRequests 0

[FASTCGI_LOCATION]
    LocationName php
    ServerNames fpm
    KeepAlive on
    Match \.php$
CONF
"$BUILD/bin/zorval" -c "$TMP/zconf" > "$TMP/zorval.out" 2>&1 &
PIDS+=($!)
wait_port "$ZPORT"

# nginx, two workers, the same pool with kept-alive connections
NPORT=$(free_port)
mkdir -p "$TMP/nginx"
cat > "$TMP/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $TMP/nginx;
    fastcgi_temp_path $TMP/nginx;
    proxy_temp_path $TMP/nginx;
    uwsgi_temp_path $TMP/nginx;
    scgi_temp_path $TMP/nginx;
    upstream fpm { server unix:$TMP/fpm.sock; keepalive 2; }
    server {
        listen 127.0.0.1:$NPORT;
        root $TMP/www;
        location ~ \.php\$ {
            fastcgi_pass fpm;
            fastcgi_keep_conn on;
            fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
            fastcgi_param SCRIPT_NAME \$fastcgi_script_name;
            fastcgi_param REQUEST_URI \$request_uri;
            fastcgi_param QUERY_STRING \$query_string;
            fastcgi_param REQUEST_METHOD \$request_method;
            fastcgi_param CONTENT_TYPE \$content_type;
            fastcgi_param CONTENT_LENGTH \$content_length;
            fastcgi_param SERVER_PROTOCOL \$server_protocol;
            fastcgi_param REMOTE_ADDR \$remote_addr;
            fastcgi_param SERVER_NAME \$server_name;
            fastcgi_param SERVER_PORT \$server_port;
            fastcgi_param GATEWAY_INTERFACE CGI/1.1;
        }
    }
}
CONF
"$NGINX" -c "$TMP/nginx/nginx.conf" -p "$TMP/nginx" > "$TMP/nginx.out" 2>&1 &
PIDS+=($!)
wait_port "$NPORT"

check() {
    local body
    body=$(curl -s "http://127.0.0.1:$1/hello.php?check")
    [ "$body" = "Hello from PHP, request /hello.php?check" ] || { echo "$2 answers: $body" >&2; exit 1; }
}
check "$ZPORT" zorval
check "$NPORT" nginx

rps() {
    wrk -t2 -c"$CONNS" -d"${SECS}s" "http://127.0.0.1:$1/hello.php" |
        awk '/Requests\/sec/ {print $2} /Non-2xx|Socket errors/ {print "#", $0 > "/dev/stderr"}'
}

declare -A total=([zorval]=0 [nginx]=0)
echo "php page, $CONNS connections, ${SECS}s per run, two rounds"
for round in 1 2; do
    for name in zorval nginx; do
        port=$ZPORT; [ "$name" = nginx ] && port=$NPORT
        r=$(rps "$port")
        printf "round %d %-7s %10.0f req/s\n" "$round" "$name" "$r"
        total[$name]=$(echo "${total[$name]} + $r" | bc -l)
    done
done
printf "zorval/nginx ratio: %.2f\n" "$(echo "${total[zorval]} / ${total[nginx]}" | bc -l)"
