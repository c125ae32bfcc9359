<?php
// Shared pieces of the producer scripts: where the controller works, the
// order grammar it understands, and the JSON answers. This file only
// defines functions; requested on its own it prints nothing.

// The controller's working directory: the one place the producer writes to.
// Set by the environment of the FastCGI application server; the default is
// the run directory of the checkout.
function tx_workdir(): string
{
    $dir = getenv('TETHERIX_WORKDIR');
    if ($dir === false || $dir === '') {
        $dir = dirname(__DIR__, 2) . '/run/robot';
    }
    return rtrim($dir, '/');
}

// Fixed file names inside the working directory.
const TX_COMMAND_FILE = 'TetherixCommands.txt';
const TX_SEQUENCE_FILE = 'coordinates.bot';
const TX_BACKUP_DIR = 'backup';
const TX_LOG_FILE = 'controller.log';
const TX_SIM_STATE_FILE = 'sim-state.json';
// Written by the controller after every move and stop; missing with a
// controller that does not report its state.
const TX_STATE_FILE = 'TetherixState.json';
// One line per accepted order: time, client address, user, order.
const TX_ORDER_LOG = 'orders.log';
// The order that stops motion in progress; it may replace a waiting order.
const TX_STOP = 'STOP';

// Orders without a number, and prefixes that must be followed directly by
// a signed decimal number.
const TX_KEYWORDS = ['STORE', 'DELETEALL', 'INIT', 'REPLAY', 'STOP'];
const TX_PREFIXES = ['X,', 'Y,', 'Z,', 'Servo3,', 'Servo4,', 'Servo5,',
                     'P1,', 'P2,', 'M1,', 'M2,', 'M3,'];

const TX_INT32_MIN = -2147483648;
const TX_INT32_MAX = 2147483647;

function tx_reply(int $status, array $body): void
{
    http_response_code($status);
    header('Content-Type: application/json; charset=utf-8');
    header('Cache-Control: no-store');
    echo json_encode($body, JSON_UNESCAPED_SLASHES | JSON_INVALID_UTF8_SUBSTITUTE), "\n";
}

function tx_fail(int $status, string $message, array $extra = []): void
{
    tx_reply($status, ['ok' => false, 'error' => $message] + $extra);
    exit;
}

function tx_require_method(array $allowed): string
{
    $method = $_SERVER['REQUEST_METHOD'] ?? 'GET';
    if (!in_array($method, $allowed, true)) {
        header('Allow: ' . implode(', ', $allowed));
        tx_fail(405, "method $method not allowed here; use " . implode(' or ', $allowed));
    }
    return $method;
}

// The media type of the request body, lower case, without its parameters.
function tx_content_type(): string
{
    return strtolower(trim(explode(';', $_SERVER['CONTENT_TYPE'] ?? '')[0]));
}

// True when $text is a signed decimal integer (optional sign, digits only)
// within the 32-bit signed range.
function tx_is_int32(string $text): bool
{
    if (!preg_match('/\A([+-]?)0*([0-9]+)\z/', $text, $m)) {
        return false;
    }
    if (strlen($m[2]) > 10) {
        return false;
    }
    $value = (int)$m[2];
    return $m[1] === '-' ? $value <= -TX_INT32_MIN : $value <= TX_INT32_MAX;
}

// Returns null when $order is one item of the controller's grammar, or the
// reason why it is not.
function tx_order_error(string $order): ?string
{
    if ($order === '') {
        return 'empty order';
    }
    if (in_array($order, TX_KEYWORDS, true)) {
        return null;
    }
    foreach (TX_PREFIXES as $prefix) {
        if (strncmp($order, $prefix, strlen($prefix)) === 0) {
            $number = substr($order, strlen($prefix));
            if ($number === '') {
                return "order $prefix needs a number right after the comma";
            }
            if (!preg_match('/\A[+-]?[0-9]+\z/', $number)) {
                return "order $prefix must be followed by a signed decimal number and nothing else";
            }
            if (!tx_is_int32($number)) {
                return "number of order $prefix is outside the 32-bit range";
            }
            return null;
        }
    }
    return 'unknown order; known are ' . implode(', ', TX_KEYWORDS) . ' and '
         . implode(', ', array_map(fn($p) => $p . 'n', TX_PREFIXES));
}

// Writes $text to a new file beside $final and returns its path, or null.
function tx_write_temp(string $dir, string $final, string $text): ?string
{
    $tmp = sprintf('%s/.%s.%d.%s.tmp', $dir, $final, getmypid(), bin2hex(random_bytes(6)));
    $fh = @fopen($tmp, 'xb');
    if ($fh === false) {
        return null;
    }
    $ok = fwrite($fh, $text) === strlen($text);
    $ok = fflush($fh) && $ok;
    $ok = fclose($fh) && $ok;
    // The controller may run as another user of the same group.
    @chmod($tmp, 0664);
    if (!$ok) {
        @unlink($tmp);
        return null;
    }
    return $tmp;
}

// True while an order is waiting for the controller or being executed: the
// controller deletes the command file only once the order has finished.
function tx_order_pending(string $dir): bool
{
    clearstatcache(true, "$dir/" . TX_COMMAND_FILE);
    return file_exists("$dir/" . TX_COMMAND_FILE);
}

function tx_check_workdir(string $dir): void
{
    if (!is_dir($dir)) {
        tx_fail(503, "controller working directory $dir does not exist");
    }
    if (!is_writable($dir)) {
        tx_fail(503, "controller working directory $dir is not writable");
    }
}

// Largest sequence file accepted by an upload, in bytes.
const TX_SEQUENCE_MAX_BYTES = 262144;
// Longest pause of one record accepted by an upload, in seconds; a longer
// one is far more likely a typing error than meant.
const TX_SEQUENCE_MAX_SLEEP = 3600;

// Reads a sequence text the way the controller's replay reads it (fields
// are the tokens that stand right before a comma or a semicolon; blank,
// semicolon, double quote, comma, LF and CR separate tokens; a hash sign
// starts a comment up to the end of its line; seven fields make a record)
// and checks that it holds only what the replay will take as meant. A
// record whose seventh number ends its line without the semicolon is taken
// as meant: the semicolon is added to the text to store.
// Returns ['records' => list of [x, y, z, s3, s4, s5, sleep], 'errors' =>
// list of messages naming line, record and field, 'text' => the text to
// store]; the text is sound when there are no errors.
function tx_sequence_check(string $text): array
{
    $errors = [];
    $records = [];
    if (strlen($text) > TX_SEQUENCE_MAX_BYTES) {
        return ['records' => [], 'text' => $text,
                'errors' => ['the sequence is larger than ' . TX_SEQUENCE_MAX_BYTES . ' bytes']];
    }
    if (preg_match('/[^\x09\x0a\x0d\x20-\x7e]/', $text, $m, PREG_OFFSET_CAPTURE)) {
        $line = substr_count($text, "\n", 0, $m[0][1]) + 1;
        return ['records' => [], 'text' => $text,
                'errors' => [sprintf('line %d: byte 0x%02x is not plain text', $line, ord($m[0][0]))]];
    }
    $names = ['X', 'Y', 'Z', 'S3', 'S4', 'S5', 'sleep'];
    $separators = " ;\",\n\r";
    $length = strlen($text);
    $pos = 0;
    $line = 1;
    $fields = [];
    $recordLine = 1;
    // Offsets where a record's missing final semicolon goes.
    $inserts = [];
    while ($pos < $length) {
        $start = $pos;
        $span = strcspn($text, $separators . '#', $pos);
        $token = substr($text, $pos, $span);
        $pos += $span;
        $end = $pos < $length ? $text[$pos] : null;
        $where = sprintf('line %d, record %d', $line, count($records) + 1);
        if ($token !== '' && count($fields) === 6 && $end !== ',' && $end !== ';') {
            // The seventh number, then only blanks up to the end of the line
            // or a comment: the record's semicolon is missing.
            $rest = $pos + strspn($text, ' ', $pos);
            if ($rest >= $length || in_array($text[$rest], ["\n", "\r", '#'], true)) {
                $inserts[] = $pos;
                $end = ';';
                $pos--;
            }
        }
        $pos++;
        if ($end === '#') {
            if ($token !== '') {
                $errors[] = "$where: text \"$token\" before a comment is not followed by a comma";
            }
            $pos += strcspn($text, "\n\r", $pos);
        } elseif ($end === ',' || $end === ';') {
            if (count($fields) === 0) {
                $recordLine = $line;
            }
            $field = $names[count($fields)];
            $where .= ", field $field";
            if ($token === '') {
                $errors[] = "$where: the field is empty";
            } elseif (!tx_is_int32($token)) {
                $errors[] = "$where: \"$token\" is no whole number in the 32-bit range";
            } else {
                $value = (int)$token;
                if (in_array($field, ['S3', 'S4', 'S5'], true) && ($value < 0 || $value > 180)) {
                    $errors[] = "$where: servo angle $value is outside 0..180 degrees";
                } elseif ($field === 'sleep' && $value > TX_SEQUENCE_MAX_SLEEP) {
                    $errors[] = "$where: pause of $value s is longer than " . TX_SEQUENCE_MAX_SLEEP . ' s';
                }
            }
            $fields[] = (int)$token;
            if (count($fields) === 7) {
                $records[] = $fields;
                $fields = [];
            }
        } elseif ($token !== '') {
            $errors[] = "$where: text \"$token\" is not followed by a comma or a semicolon";
        }
        $line += substr_count($text, "\n", $start, min($pos, $length) - $start);
    }
    if (count($fields) !== 0) {
        $errors[] = "line $recordLine, record " . (count($records) + 1) . ': the last record has '
                  . count($fields) . ' of its 7 fields (X, Y, Z, S3, S4, S5, sleep); it stops after '
                  . $names[count($fields) - 1];
    }
    if (count($errors) > 20) {
        $errors = array_merge(array_slice($errors, 0, 20), ['... and ' . (count($errors) - 20) . ' more']);
    }
    foreach (array_reverse($inserts) as $at) {
        $text = substr($text, 0, $at) . ';' . substr($text, $at);
    }
    return ['records' => $records, 'errors' => $errors, 'text' => $text];
}

// ---------------------------------------------------------------------------
// Who may use the scripts. A browser sends any page's requests to any
// origin, so the scripts themselves refuse what another site could make a
// visitor's browser send: a Host that is no name of this server (a DNS
// rebinding attack), a request from another origin, and a state-changing
// request that a cross-site form or a no-cors fetch can produce (those
// cannot send a JSON body or a custom header without asking first).

// The custom request header that the page sends with every changing request.
const TX_CSRF_HEADER = 'X-Tetherix';

// The names under which this server is reached, from the environment of the
// application server (TETHERIX_SERVER_NAMES, separated by blanks); the
// loopback names when it is not set.
function tx_server_names(): array
{
    $names = getenv('TETHERIX_SERVER_NAMES');
    if ($names === false || trim($names) === '') {
        $names = '127.0.0.1 localhost ::1';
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
// scripts checked, "-" when none did. Without it a client could name any
// user in an Authorization header, so it is taken only where login is on.
function tx_user(): string
{
    if (getenv('TETHERIX_AUTH') !== '1') {
        return '-';
    }
    $user = $_SERVER['REMOTE_USER'] ?? $_SERVER['PHP_AUTH_USER'] ?? '';
    $user = preg_replace('/[^\x21-\x7e]/', '?', substr($user, 0, 64));
    return $user === '' ? '-' : $user;
}

// Appends one line for an accepted order to the order log.
function tx_log_order(string $dir, string $order): void
{
    $addr = preg_replace('/[^0-9A-Fa-f:.]/', '?', $_SERVER['REMOTE_ADDR'] ?? '-');
    $line = sprintf("%s %s %s %s\n", gmdate('Y-m-d\TH:i:s\Z'), $addr === '' ? '-' : $addr, tx_user(), $order);
    $fh = @fopen("$dir/" . TX_ORDER_LOG, 'ab');
    if ($fh === false) {
        error_log("could not open $dir/" . TX_ORDER_LOG . ' to record the order ' . $order);
        return;
    }
    @chmod("$dir/" . TX_ORDER_LOG, 0664);
    flock($fh, LOCK_EX);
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

// The last $bytes of a file, cut to whole lines; null when it is missing.
function tx_read_tail(string $path, int $bytes): ?string
{
    $fh = @fopen($path, 'rb');
    if ($fh === false) {
        return null;
    }
    $size = fstat($fh)['size'];
    $start = max(0, $size - $bytes);
    fseek($fh, $start);
    $text = stream_get_contents($fh);
    fclose($fh);
    if ($text === false) {
        return null;
    }
    if ($start > 0) {
        $nl = strpos($text, "\n");
        $text = $nl === false ? '' : substr($text, $nl + 1);
    }
    return $text;
}

// Follows the controller's messages through the tail of its log: the pose
// of the last move it started and the last order it read.
function tx_parse_log(string $text): array
{
    $pose = null;
    $lastOrder = null;
    foreach (preg_split('/\r\n|\n|\r/', $text) as $line) {
        if (preg_match('/^commandsLine=\'(.*)$/', $line, $m)) {
            $lastOrder = preg_replace('/\'$/', '', $m[1]);
        } elseif (preg_match('/Moving to X=(-?\d+), Y=(-?\d+), Z=(-?\d+), Servo3=(-?\d+), Servo4=(-?\d+), Servo5=(-?\d+)/', $line, $m)) {
            $clamp = fn($v) => max(0, min(180, (int)$v));
            $pose = ['x' => (int)$m[1], 'y' => (int)$m[2], 'z' => (int)$m[3],
                     's3' => $clamp($m[4]), 's4' => $clamp($m[5]), 's5' => $clamp($m[6])];
        } elseif (preg_match('/^M[123] moved/', $line)) {
            // A winch jog makes the present place the new origin.
            if ($pose !== null) {
                $pose['x'] = $pose['y'] = $pose['z'] = 0;
            }
        }
    }
    return ['pose' => $pose, 'last_order' => $lastOrder];
}

// ---------------------------------------------------------------------------
// Geometry, the working envelope and the duration of orders. The producer
// refuses what the controller would refuse or what would run too long, so
// that the operator is told in words before anything moves.

const TX_STEPS_PER_MM = 41.15185185185185;
const TX_PI = 3.1415927;
const TX_P_STEPS_PER_DEGREE = 11.11111112;
const TX_TOOL_PIVOT_MM = 373;
// Anchors in millimetres: x, y; all at the same height.
const TX_ANCHORS_MM = [[-447.5, 258.36425007759476], [0.0, -516.7284828480499], [447.5, 258.36425007759476]];
const TX_ANCHOR_Z_MM = 340.92841656946536;
// The envelope the controller keeps by default, in millimetres: distance
// from the triangle's edges, distance below the anchor plane, the floor
// and the cable lengths.
const TX_DEFAULT_MARGIN_MM = 50;
const TX_DEFAULT_TOP_MARGIN_MM = 100;
const TX_DEFAULT_FLOOR_MM = -400;
const TX_DEFAULT_CABLE_MIN_MM = 50;
const TX_DEFAULT_CABLE_MAX_MM = 1000;

// Timings of the controller, in microseconds: the pause after each tick of
// a move (normal and slow replay records), a winch step pulse, and the jogs.
const TX_STEP_PAUSE_US = 100;
const TX_SLOW_STEP_PAUSE_US = 3000;
const TX_PULSE_US = 50;
const TX_WINCH_JOG_US = 150;
const TX_P1_JOG_US = 2500;
const TX_P2_JOG_US = 22500;

// The longest order accepted, in seconds (TETHERIX_MAX_ORDER_S; default one
// minute).
function tx_max_order_s(): float
{
    $v = getenv('TETHERIX_MAX_ORDER_S');
    return ($v !== false && is_numeric($v) && (float)$v > 0) ? (float)$v : 60.0;
}

// The envelope when the controller does not report its own.
function tx_default_envelope(): array
{
    $s = TX_STEPS_PER_MM;
    $anchorZ = TX_ANCHOR_Z_MM * $s;
    return [
        'anchors' => array_map(fn($a) => [$a[0] * $s, $a[1] * $s], TX_ANCHORS_MM),
        'anchor_z' => $anchorZ,
        'margin' => TX_DEFAULT_MARGIN_MM * $s,
        'top_margin' => TX_DEFAULT_TOP_MARGIN_MM * $s,
        'z_max' => $anchorZ - TX_DEFAULT_TOP_MARGIN_MM * $s,
        'z_min' => TX_DEFAULT_FLOOR_MM * $s,
        'cable_min' => TX_DEFAULT_CABLE_MIN_MM * $s,
        'cable_max' => TX_DEFAULT_CABLE_MAX_MM * $s,
        'steps_per_mm' => $s,
    ];
}

// The controller's state file as an array, or null when it is missing or
// unreadable.
function tx_controller_state(string $dir): ?array
{
    $text = @file_get_contents("$dir/" . TX_STATE_FILE);
    if ($text === false) {
        return null;
    }
    $state = json_decode($text, true);
    return is_array($state) ? $state : null;
}

// The envelope reported by the controller when it is complete, else the
// default one.
function tx_envelope(?array $ctl): array
{
    $e = $ctl['envelope'] ?? null;
    $keys = ['anchor_z', 'margin', 'z_max', 'z_min', 'cable_min', 'cable_max'];
    if (!is_array($e) || !is_array($e['anchors'] ?? null) || count($e['anchors']) !== 3) {
        return tx_default_envelope();
    }
    foreach ($keys as $k) {
        if (!is_numeric($e[$k] ?? null)) {
            return tx_default_envelope();
        }
    }
    foreach ($e['anchors'] as $a) {
        if (!is_array($a) || count($a) < 2 || !is_numeric($a[0]) || !is_numeric($a[1])) {
            return tx_default_envelope();
        }
    }
    $out = tx_default_envelope();
    foreach ($keys as $k) {
        $out[$k] = (float)$e[$k];
    }
    $out['anchors'] = array_map(fn($a) => [(float)$a[0], (float)$a[1]], $e['anchors']);
    foreach (['top_margin', 'steps_per_mm'] as $k) {
        if (is_numeric($e[$k] ?? null)) {
            $out[$k] = (float)$e[$k];
        }
    }
    return $out;
}

// Cable length from the anchor $i to (x, y, z) as the controller counts it.
function tx_cable(array $env, int $i, float $x, float $y, float $z): float
{
    $a = $env['anchors'][$i];
    return floor(sqrt(($a[0] - $x) ** 2 + ($a[1] - $y) ** 2 + ($env['anchor_z'] - $z) ** 2));
}

// P1 and P2 half-step targets that level the tool at (x, y, z).
function tx_tool_targets(float $x, float $y, float $z): array
{
    $h = TX_STEPS_PER_MM * TX_TOOL_PIVOT_MM - $z;
    $deg = fn($v) => atan($v / $h) * 180 / TX_PI;
    return [round($deg($y) * TX_P_STEPS_PER_DEGREE), round($deg($x) * TX_P_STEPS_PER_DEGREE)];
}

function tx_mm(float $steps): string
{
    return sprintf('%.0f mm', $steps / TX_STEPS_PER_MM);
}

// Null when the target (x, y, z) lies inside the envelope, else the limit it
// breaks, in words.
function tx_envelope_error(array $env, float $x, float $y, float $z): ?string
{
    if (abs($x) > TX_INT32_MAX || abs($y) > TX_INT32_MAX || abs($z) > TX_INT32_MAX) {
        return 'it is beyond the range of positions';
    }
    $a = $env['anchors'];
    for ($i = 0; $i < 3; $i++) {
        $p = $a[$i];
        $q = $a[($i + 1) % 3];
        $r = $a[($i + 2) % 3];
        $ex = $q[0] - $p[0];
        $ey = $q[1] - $p[1];
        $len = hypot($ex, $ey);
        // Distance from the edge p-q, positive on the side of the third anchor.
        $side = ($ex * ($r[1] - $p[1]) - $ey * ($r[0] - $p[0])) >= 0 ? 1 : -1;
        $dist = $side * ($ex * ($y - $p[1]) - $ey * ($x - $p[0])) / $len;
        if ($dist < $env['margin']) {
            $n1 = $i + 1;
            $n2 = ($i + 1) % 3 + 1;
            return $dist < 0
                ? "it lies outside the anchors' triangle (beyond the edge M$n1-M$n2)"
                : sprintf('it lies %.0f steps from the edge M%d-M%d; the margin is %.0f steps (%s)',
                          $dist, $n1, $n2, $env['margin'], tx_mm($env['margin']));
        }
    }
    if ($z > $env['z_max']) {
        return sprintf('z %.0f is above the top limit %.0f steps (%s)', $z, $env['z_max'], tx_mm($env['z_max']));
    }
    if ($z < $env['z_min']) {
        return sprintf('z %.0f is below the floor %.0f steps (%s)', $z, $env['z_min'], tx_mm($env['z_min']));
    }
    for ($i = 0; $i < 3; $i++) {
        $c = tx_cable($env, $i, $x, $y, $z);
        if ($c < $env['cable_min'] || $c > $env['cable_max']) {
            return sprintf('cable %d would be %.0f steps long, outside %.0f..%.0f', $i + 1, $c,
                           $env['cable_min'], $env['cable_max']);
        }
    }
    return null;
}

// The pose the controller holds: from its state file, else from its log,
// else the home pose it assumes at start-up. Keys x, y, z, cable [3], p1,
// p2, servo [3], source.
function tx_controller_pose(string $dir, ?array $ctl, array $env): array
{
    $p = $ctl['pose'] ?? null;
    if (is_array($p) && is_numeric($p['x'] ?? null) && is_numeric($p['y'] ?? null) && is_numeric($p['z'] ?? null)
        && is_array($p['cable'] ?? null) && count($p['cable']) === 3
        && is_array($p['servo'] ?? null) && count($p['servo']) === 3) {
        return ['x' => (int)$p['x'], 'y' => (int)$p['y'], 'z' => (int)$p['z'],
                'cable' => array_map('floatval', $p['cable']),
                'p1' => (float)($p['p1'] ?? 0), 'p2' => (float)($p['p2'] ?? 0),
                'servo' => array_map('intval', $p['servo']), 'source' => 'state'];
    }
    $x = $y = $z = 0;
    $servo = [90, 90, 90];
    $source = 'home';
    $log = tx_read_tail("$dir/" . TX_LOG_FILE, 65536);
    if ($log !== null) {
        $parsed = tx_parse_log($log)['pose'];
        if ($parsed !== null) {
            [$x, $y, $z] = [$parsed['x'], $parsed['y'], $parsed['z']];
            $servo = [$parsed['s3'], $parsed['s4'], $parsed['s5']];
            $source = 'log';
        }
    }
    [$p1, $p2] = tx_tool_targets($x, $y, $z);
    return ['x' => $x, 'y' => $y, 'z' => $z,
            'cable' => [tx_cable($env, 0, $x, $y, $z), tx_cable($env, 1, $x, $y, $z), tx_cable($env, 2, $x, $y, $z)],
            'p1' => $p1, 'p2' => $p2, 'servo' => $servo, 'source' => $source];
}

// Duration in seconds of a coordinated move from $pose to (x, y, z, servos)
// at $pause microseconds per tick: each tick pauses, and each winch step
// adds its pulse. Returns [seconds, pose reached].
function tx_move_time(array $env, array $pose, float $x, float $y, float $z, array $servo, int $pause): array
{
    $servo = array_map(fn($s) => max(0, min(180, $s)), $servo);
    $cable = [];
    $winchSteps = 0;
    $stepDiff = 0;
    for ($i = 0; $i < 3; $i++) {
        $cable[$i] = tx_cable($env, $i, $x, $y, $z);
        $d = abs((int)($cable[$i] - $pose['cable'][$i]));
        $winchSteps += $d;
        $stepDiff = max($stepDiff, $d);
    }
    [$p1, $p2] = tx_tool_targets($x, $y, $z);
    $stepDiff = max($stepDiff, abs($p1 - $pose['p1']), abs($p2 - $pose['p2']));
    for ($i = 0; $i < 3; $i++) {
        $stepDiff = max($stepDiff, abs($servo[$i] - $pose['servo'][$i]));
    }
    $us = $stepDiff * $pause + $winchSteps * TX_PULSE_US;
    return [$us / 1e6, ['x' => $x, 'y' => $y, 'z' => $z, 'cable' => $cable, 'p1' => $p1, 'p2' => $p2, 'servo' => $servo]];
}

function tx_too_long(float $seconds): ?string
{
    $max = tx_max_order_s();
    if ($seconds <= $max) {
        return null;
    }
    return sprintf('it would run for about %s; orders are limited to %s', tx_duration($seconds), tx_duration($max));
}

function tx_duration(float $s): string
{
    if ($s < 120) {
        return sprintf('%.1f s', $s);
    }
    if ($s < 7200) {
        return sprintf('%.0f min', $s / 60);
    }
    if ($s < 172800) {
        return sprintf('%.0f h', $s / 3600);
    }
    return sprintf('%.0f days', $s / 86400);
}

// Null when the controller may run the order from the pose it holds, else
// why not: a target outside the envelope, a servo outside 0..180, a winch
// jog to a cable length outside the envelope, or an order that would run
// longer than allowed. $order is already known to be in the grammar.
function tx_order_refusal(string $dir, string $order): ?string
{
    $ctl = tx_controller_state($dir);
    $env = tx_envelope($ctl);
    $pose = tx_controller_pose($dir, $ctl, $env);
    $servo = $pose['servo'];
    if (!preg_match('/\A([A-Za-z0-9]+),([+-]?[0-9]+)\z/', $order, $m)) {
        if ($order === 'INIT') {
            return tx_move_refusal($env, $pose, 0, 0, 0, [90, 90, 90], 'the origin');
        }
        if ($order === 'REPLAY') {
            return tx_replay_refusal($dir, $env, $pose);
        }
        return null;
    }
    [$key, $n] = [$m[1], (int)$m[2]];
    switch ($key) {
        case 'X':
        case 'Y':
        case 'Z':
            $t = [$pose['x'], $pose['y'], $pose['z']];
            $t[['X' => 0, 'Y' => 1, 'Z' => 2][$key]] += $n;
            return tx_move_refusal($env, $pose, $t[0], $t[1], $t[2], $servo,
                                   sprintf('x %d, y %d, z %d', $t[0], $t[1], $t[2]));
        case 'Servo3':
        case 'Servo4':
        case 'Servo5':
            $i = (int)substr($key, 5) - 3;
            $target = $servo[$i] + $n;
            if ($target < 0 || $target > 180) {
                return sprintf('servo %d would go from %d to %d degrees; servos turn from 0 to 180 degrees',
                               $i + 3, $servo[$i], $target);
            }
            return null;
        case 'M1':
        case 'M2':
        case 'M3':
            $i = (int)substr($key, 1) - 1;
            $reached = $pose['cable'][$i] + $n;
            if ($reached < $env['cable_min'] || $reached > $env['cable_max']) {
                return sprintf('cable %d would be %.0f steps long, outside %.0f..%.0f',
                               $i + 1, $reached, $env['cable_min'], $env['cable_max']);
            }
            return tx_too_long(abs($n) * TX_WINCH_JOG_US / 1e6);
        case 'P1':
            return tx_too_long(abs($n) * TX_P1_JOG_US / 1e6);
        case 'P2':
            return tx_too_long(abs($n) * TX_P2_JOG_US / 1e6);
    }
    return null;
}

function tx_move_refusal(array $env, array $pose, float $x, float $y, float $z, array $servo, string $what): ?string
{
    $error = tx_envelope_error($env, $x, $y, $z);
    if ($error !== null) {
        return "the target $what is outside the working envelope: $error";
    }
    return tx_too_long(tx_move_time($env, $pose, $x, $y, $z, $servo, TX_STEP_PAUSE_US)[0]);
}

// A replay is refused at the first record outside the envelope or whose
// move alone would run longer than allowed; its pauses are the operator's
// own choice and Stop ends them.
function tx_replay_refusal(string $dir, array $env, array $pose): ?string
{
    $text = @file_get_contents("$dir/" . TX_SEQUENCE_FILE);
    if ($text === false) {
        return null;
    }
    foreach (tx_sequence_check($text)['records'] as $k => $r) {
        $error = tx_envelope_error($env, $r[0], $r[1], $r[2]);
        if ($error !== null) {
            return sprintf('record %d of the sequence (x %d, y %d, z %d) is outside the working envelope: %s',
                           $k + 1, $r[0], $r[1], $r[2], $error);
        }
        [$seconds, $pose] = tx_move_time($env, $pose, $r[0], $r[1], $r[2], [$r[3], $r[4], $r[5]],
                                         $r[6] < 0 ? TX_SLOW_STEP_PAUSE_US : TX_STEP_PAUSE_US);
        $long = tx_too_long($seconds);
        if ($long !== null) {
            return sprintf('the move of record %d of the sequence is too long: %s', $k + 1, $long);
        }
    }
    return null;
}
