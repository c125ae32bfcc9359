<?php
// Who may use the scripts, and the record of what they accepted. A browser
// sends any page's requests to any origin, so the scripts themselves refuse
// what another site could make a visitor's browser send: a Host that is no
// name of this server (a DNS rebinding attack), a request from another
// origin, and a state-changing request that a cross-site form or a no-cors
// fetch can produce (those cannot send a JSON body or a custom header
// without asking first).

// The custom request header that the page sends with every changing request.
const TX_CSRF_HEADER = 'X-Tetherix';

// The names under which this server is reached, from the environment of the
// application server (TETHERIX_SERVER_NAMES, separated by blanks; the
// loopback names when it is not set), and always the board's own host name
// (also with ".local") and the address the request came in on: an
// installed system opened to the network answers under those without being
// told.
function tx_server_names(): array
{
    $names = getenv('TETHERIX_SERVER_NAMES');
    if ($names === false || trim($names) === '') {
        $names = '127.0.0.1 localhost ::1';
    }
    $host = gethostname();
    if (is_string($host) && $host !== '') {
        $names .= " $host $host.local";
    }
    $addr = $_SERVER['SERVER_ADDR'] ?? '';
    if (preg_match('/\A(?:::ffff:)?([0-9.]+)\z/i', $addr, $m)) {
        $names .= ' ' . $m[1];
    } elseif ($addr !== '' && filter_var($addr, FILTER_VALIDATE_IP)) {
        $names .= " $addr";
    }
    return array_values(array_filter(preg_split('/\s+/', strtolower(trim($names))), 'strlen'));
}

// The scheme of the page: https when the server speaks TLS (the environment
// setting TETHERIX_SCHEME, or the gateway's HTTPS variable).
function tx_scheme(): string
{
    $scheme = getenv('TETHERIX_SCHEME');
    if ($scheme === 'https' || $scheme === 'http') {
        return $scheme;
    }
    $https = $_SERVER['HTTPS'] ?? '';
    return ($https !== '' && strtolower($https) !== 'off') ? 'https' : 'http';
}

// Splits a Host header value into [name, port or null]; null when it is
// malformed.
function tx_split_host(string $host): ?array
{
    $host = strtolower($host);
    if (preg_match('/\A\[([0-9a-f:.]+)\](?::([0-9]{1,5}))?\z/', $host, $m)) {
        return [$m[1], isset($m[2]) ? (int)$m[2] : null];
    }
    if (preg_match('/\A([a-z0-9._-]+)(?::([0-9]{1,5}))?\z/', $host, $m)) {
        return [$m[1], isset($m[2]) ? (int)$m[2] : null];
    }
    return null;
}

// The origin of a URL (scheme://host[:port], default port left out), or null.
function tx_origin_of(string $url): ?string
{
    $parts = parse_url($url);
    if (!is_array($parts) || !isset($parts['scheme'], $parts['host'])) {
        return null;
    }
    $scheme = strtolower($parts['scheme']);
    $host = strtolower($parts['host']);
    $port = $parts['port'] ?? null;
    if (($scheme === 'http' && $port === 80) || ($scheme === 'https' && $port === 443)) {
        $port = null;
    }
    return $scheme . '://' . $host . ($port === null ? '' : ':' . $port);
}

// Refuses the request unless it comes to one of this server's names from
// the page's own origin; a request that changes something must also carry
// a JSON body and the page's custom header. Nothing has been written when
// it refuses.
function tx_guard(bool $changes): void
{
    $split = tx_split_host($_SERVER['HTTP_HOST'] ?? '');
    if ($split === null || !in_array($split[0], tx_server_names(), true)) {
        tx_fail(421, 'this server does not answer for the host name "'
            . substr($_SERVER['HTTP_HOST'] ?? '', 0, 100) . '"');
    }
    $own = tx_origin_of(tx_scheme() . '://' . ($_SERVER['HTTP_HOST'] ?? ''));
    $origin = $_SERVER['HTTP_ORIGIN'] ?? null;
    if ($origin !== null) {
        if (tx_origin_of($origin) !== $own) {
            tx_fail(403, 'requests from another origin are refused');
        }
    } elseif (isset($_SERVER['HTTP_SEC_FETCH_SITE'])) {
        // "none": the user opened the address directly.
        if (!in_array($_SERVER['HTTP_SEC_FETCH_SITE'], ['same-origin', 'none'], true)) {
            tx_fail(403, 'requests from another site are refused');
        }
    } elseif (isset($_SERVER['HTTP_REFERER'])) {
        if (tx_origin_of($_SERVER['HTTP_REFERER']) !== $own) {
            tx_fail(403, 'requests referred by another origin are refused');
        }
    }
    if ($changes) {
        if (tx_content_type() !== 'application/json') {
            tx_fail(403, 'a changing request must send its data as application/json');
        }
        if (($_SERVER['HTTP_X_TETHERIX'] ?? '') !== '1') {
            tx_fail(403, 'a changing request must carry the header ' . TX_CSRF_HEADER . ': 1');
        }
    }
}

// The text of the string member $field of the JSON object in the request
// body; answers 400 when the body is no such object.
function tx_json_field(string $field): string
{
    $text = file_get_contents('php://input');
    if ($text === false) {
        tx_fail(400, 'the request body could not be read');
    }
    $data = json_decode($text, true, 4);
    if (!is_array($data)) {
        tx_fail(400, 'the request body is no JSON object');
    }
    if (!isset($data[$field]) || !is_string($data[$field])) {
        tx_fail(400, "the JSON member \"$field\" (a string) is missing");
    }
    return $data[$field];
}

// The user who sent the request: the one the authentication in front of the
// scripts checked, "-" when none did. The server sets REMOTE_USER only after
// it checked the login; PHP_AUTH_USER is whatever a client's Authorization
// header says, so it is taken only where a login guards every request.
function tx_user(): string
{
    $user = $_SERVER['REMOTE_USER'] ?? '';
    if ($user === '' && getenv('TETHERIX_AUTH') === '1') {
        $user = $_SERVER['PHP_AUTH_USER'] ?? '';
    }
    $user = preg_replace('/[^\x21-\x7e]/', '?', substr($user, 0, 64));
    return $user === '' ? '-' : $user;
}

// A whole-number setting of the environment of the application server,
// within min..max; the default when it is unset or no such number.
function tx_setting(string $name, int $default, int $min, int $max): int
{
    $v = getenv($name);
    if ($v === false || !preg_match('/\A[0-9]+\z/', $v) || (int)$v < $min || (int)$v > $max) {
        return $default;
    }
    return (int)$v;
}

// Bytes the order log may reach before it is rotated to orders.log.1
// (TETHERIX_ORDER_LOG_BYTES; default 1 MiB). One older file is kept.
function tx_order_log_cap(): int
{
    return tx_setting('TETHERIX_ORDER_LOG_BYTES', 1048576, 4096, 1 << 30);
}

// The order log opened for appending and locked, created readable by the
// owner and its group only; null (the failure logged) when it cannot be.
function tx_order_log_open(string $path, string $order)
{
    $mask = umask(0027);
    $fh = @fopen($path, 'ab');
    umask($mask);
    if ($fh === false) {
        error_log("could not open $path to record the order " . $order);
        return null;
    }
    @chmod($path, 0640);
    flock($fh, LOCK_EX);
    return $fh;
}

// Appends one line for an accepted order to the order log, rotating it
// first when it has reached its cap.
function tx_log_order(string $dir, string $order): void
{
    $addr = preg_replace('/[^0-9A-Fa-f:.]/', '?', $_SERVER['REMOTE_ADDR'] ?? '-');
    $line = sprintf("%s %s %s %s\n", gmdate('Y-m-d\TH:i:s\Z'), $addr === '' ? '-' : $addr, tx_user(), $order);
    $path = "$dir/" . TX_ORDER_LOG;
    $fh = tx_order_log_open($path, $order);
    if ($fh === null) {
        return;
    }
    $size = fstat($fh)['size'];
    clearstatcache(true, $path);
    $same = @fileinode($path) === fstat($fh)['ino'];
    if ($same && $size + strlen($line) > tx_order_log_cap()) {
        // Renamed under the lock: a writer waiting for it finds the file
        // gone from under the name and its line goes to the old file,
        // which is kept; none is lost.
        @rename($path, "$path.1");
        flock($fh, LOCK_UN);
        fclose($fh);
        $fh = tx_order_log_open($path, $order);
        if ($fh === null) {
            return;
        }
    }
    fwrite($fh, $line);
    flock($fh, LOCK_UN);
    fclose($fh);
}

// The last $count orders of the order log, oldest first, as
// [{time, client, user, order}].
function tx_recent_orders(string $dir, int $count): array
{
    $text = tx_read_tail("$dir/" . TX_ORDER_LOG, 8192);
    if ($text === null) {
        return [];
    }
    $orders = [];
    foreach (array_slice(preg_split('/\n/', rtrim($text, "\n")), -$count) as $line) {
        $f = explode(' ', $line, 4);
        if (count($f) === 4) {
            $orders[] = ['time' => $f[0], 'client' => $f[1], 'user' => $f[2], 'order' => $f[3]];
        }
    }
    return $orders;
}
