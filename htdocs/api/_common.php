<?php
// Shared pieces of the producer scripts: where the controller works, the
// order grammar it understands, the sequence format, the controller's log,
// and the JSON answers. This file and the two it includes only define
// functions; requested on their own they print nothing.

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
// Orders that act on the motion in progress: taken at any time, like STOP.
const TX_CONTROL = ['STOP', 'HOLD', 'RESUME'];
// Longest number of an order, sign included (-2147483648).
const TX_NUMBER_MAX = 11;
// The order that ends a hold-to-jog; it replaces the jog's order only.
const TX_JOGSTOP = 'JOGSTOP';
// The hold-to-jog: the order JOG,AXIS,DIR runs while this file in the
// working directory is renewed (its modification time) at least every
// 250 ms; api/jog.php starts, renews and ends it.
const TX_JOG_ALIVE_FILE = 'TetherixJog.alive';
const TX_JOG_AXES = ['X', 'Y', 'Z', 'P1', 'P2'];

// Orders without a number, and prefixes that must be followed directly by
// a signed decimal number.
const TX_KEYWORDS = ['STORE', 'DELETEALL', 'INIT', 'REPLAY', 'STOP', 'HOLD', 'RESUME', 'HOME', 'JOGSTOP'];
const TX_PREFIXES = ['X,', 'Y,', 'Z,', 'Servo3,', 'Servo4,', 'Servo5,',
                     'P1,', 'P2,', 'M1,', 'M2,', 'M3,'];
// The absolute move: GOTO followed by x, y and z in steps of the home frame.
const TX_GOTO = 'GOTO,';
// The longest order text taken; the longest of the grammar, GOTO with three
// signed 10-digit numbers, has 41.
const TX_ORDER_MAX_BYTES = 64;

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
    if (strlen($order) > TX_ORDER_MAX_BYTES) {
        return 'the order is longer than ' . TX_ORDER_MAX_BYTES . ' characters';
    }
    if (in_array($order, TX_KEYWORDS, true)) {
        return null;
    }
    if (strncmp($order, TX_GOTO, strlen(TX_GOTO)) === 0) {
        $numbers = explode(',', substr($order, strlen(TX_GOTO)));
        if (count($numbers) !== 3) {
            return 'order GOTO needs three numbers: GOTO,X,Y,Z';
        }
        foreach ($numbers as $k => $number) {
            if (!preg_match('/\A[+-]?[0-9]+\z/', $number)) {
                return 'the ' . ['x', 'y', 'z'][$k] . ' of order GOTO must be a signed decimal number';
            }
            if (!tx_is_int32($number)) {
                return 'the ' . ['x', 'y', 'z'][$k] . ' of order GOTO is outside the 32-bit range';
            }
        }
        return null;
    }
    if (strncmp($order, 'JOG,', 4) === 0) {
        return 'a hold-to-jog is started through api/jog.php';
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
            // The controller refuses longer numbers too: leading zeros
            // beyond them are no part of a meant order.
            if (strlen($number) > TX_NUMBER_MAX) {
                return "number of order $prefix is longer than " . TX_NUMBER_MAX . " characters";
            }
            if (!tx_is_int32($number)) {
                return "number of order $prefix is outside the 32-bit range";
            }
            return null;
        }
    }
    return 'unknown order; known are ' . implode(', ', TX_KEYWORDS) . ', '
         . implode(', ', array_map(fn($p) => $p . 'n', TX_PREFIXES)) . ' and GOTO,x,y,z';
}

// Writes $text to a new file beside $final and returns its path, or null.
function tx_write_temp(string $dir, string $final, string $text): ?string
{
    $tmp = sprintf('%s/.%s.%d.%s.tmp', $dir, $final, getmypid(), bin2hex(random_bytes(6)));
    $mask = umask(0027);
    $fh = @fopen($tmp, 'xb');
    umask($mask);
    if ($fh === false) {
        return null;
    }
    $ok = fwrite($fh, $text) === strlen($text);
    $ok = fflush($fh) && $ok;
    $ok = fclose($fh) && $ok;
    // The controller may run as another user of the same group, which may
    // read it; nobody else may.
    @chmod($tmp, 0640);
    if (!$ok) {
        @unlink($tmp);
        return null;
    }
    return $tmp;
}

// True while an order is waiting for the controller or being executed: the
// controller deletes the command file only once the order has finished. A
// held or resumed order runs on without it (HOLD and RESUME were renamed
// over it and deleted once seen), so the order the controller's state file
// names counts as well.
function tx_order_pending(string $dir): bool
{
    clearstatcache(true, "$dir/" . TX_COMMAND_FILE);
    return file_exists("$dir/" . TX_COMMAND_FILE) || tx_order_running($dir) !== null;
}

// The order a running controller reports in progress in its state file, or
// null: none, or the controller that wrote the file no longer runs.
function tx_order_running(string $dir): ?string
{
    $ctl = tx_controller_state($dir);
    $order = $ctl['order'] ?? null;
    $pid = (int)($ctl['pid'] ?? 0);
    if (!is_string($order) || $order === '' || $pid <= 0 || !file_exists("/proc/$pid")) {
        return null;
    }
    return $order;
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

// Backups kept at most, and their total size in bytes (TETHERIX_MAX_BACKUPS,
// default 100; TETHERIX_MAX_BACKUP_BYTES, default 16 MiB): the oldest go
// first.
function tx_backup_caps(): array
{
    return [tx_setting('TETHERIX_MAX_BACKUPS', 100, 1, 100000),
            tx_setting('TETHERIX_MAX_BACKUP_BYTES', 16 << 20, 65536, 1 << 34)];
}

// The backups of the sequence, newest first, as [{file, time, bytes}].
function tx_backups(string $dir): array
{
    $out = [];
    foreach (glob("$dir/" . TX_BACKUP_DIR . '/coordinates-*.bot') ?: [] as $path) {
        if (preg_match('/\/coordinates-([0-9]+)\.bot\z/', $path, $m) && is_file($path)) {
            $out[] = ['file' => basename($path), 'time' => (int)$m[1], 'bytes' => (int)@filesize($path)];
        }
    }
    usort($out, fn($a, $b) => $b['time'] <=> $a['time']);
    return $out;
}

// Deletes the oldest backups beyond the caps.
function tx_prune_backups(string $dir): void
{
    [$count, $bytes] = tx_backup_caps();
    $total = 0;
    foreach (tx_backups($dir) as $k => $b) {
        $total += $b['bytes'];
        if ($k >= $count || $total > $bytes) {
            @unlink("$dir/" . TX_BACKUP_DIR . '/' . $b['file']);
        }
    }
}

// Replaces the sequence file with $text, keeping the present one where
// DELETEALL keeps its backups. Returns null, or what failed.
function tx_replace_sequence(string $dir, string $text): ?string
{
    $path = "$dir/" . TX_SEQUENCE_FILE;
    if (is_file($path)) {
        $backupDir = "$dir/" . TX_BACKUP_DIR;
        if (!is_dir($backupDir) && !@mkdir($backupDir, 0775)) {
            return "could not create $backupDir for the backup of the present sequence";
        }
        $now = time();
        $kept = false;
        for ($t = $now; $t < $now + 10 && !$kept; $t++) {
            // link() does not replace an existing backup of the same second.
            $kept = @link($path, sprintf('%s/coordinates-%d.bot', $backupDir, $t));
        }
        if (!$kept) {
            return "could not back up $path";
        }
        tx_prune_backups($dir);
    }
    $tmp = tx_write_temp($dir, TX_SEQUENCE_FILE, $text);
    if ($tmp === null) {
        return "could not write a temporary file in $dir";
    }
    if (!@rename($tmp, $path)) {
        @unlink($tmp);
        return "could not replace $path";
    }
    return null;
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
// of the last move it started and the last order it read. Only lines the
// controller writes itself count, matched from their start: a replay
// echoes the sequence file into the log, and a comment there must not pass
// for a move. A move line stands at the start of a line, or, in a replay,
// after the echo of the record's own numbers and the record line the
// controller prints before each move (a comment's '#' never passes).
function tx_parse_log(string $text): array
{
    $pose = null;
    $lastOrder = null;
    $record = 'X=-?\d+, Y=-?\d+, Z=-?\d+, S3=-?\d+, S4=-?\d+, S5=-?\d+, sleep=-?\d+';
    foreach (explode("\n", $text) as $line) {
        $line = rtrim($line, "\r");
        if (preg_match('/^commandsLine=\'(.*)$/', $line, $m)) {
            $lastOrder = preg_replace('/\'$/', '', $m[1]);
        } elseif (preg_match('/^(?:[-+0-9,; "\t]*' . $record . ')?Moving to X=(-?\d+), Y=(-?\d+), Z=(-?\d+), Servo3=(-?\d+), Servo4=(-?\d+), Servo5=(-?\d+)$/', $line, $m)) {
            $clamp = fn($v) => max(0, min(180, (int)$v));
            $pose = ['x' => (int)$m[1], 'y' => (int)$m[2], 'z' => (int)$m[3],
                     's3' => $clamp($m[4]), 's4' => $clamp($m[5]), 's5' => $clamp($m[6])];
        } elseif ($pose !== null && preg_match('/^Jog [XYZ][+-] ended at X=(-?\d+), Y=(-?\d+), Z=(-?\d+)/', $line, $m)) {
            [$pose['x'], $pose['y'], $pose['z']] = [(int)$m[1], (int)$m[2], (int)$m[3]];
        } elseif (preg_match('/^M[123] moved/', $line)) {
            // A winch jog makes the present place the new origin.
            if ($pose !== null) {
                $pose['x'] = $pose['y'] = $pose['z'] = 0;
            }
        }
    }
    return ['pose' => $pose, 'last_order' => $lastOrder];
}

// Request checks and the order log; the working envelope and the duration
// of orders.
require_once __DIR__ . '/_guard.php';
require_once __DIR__ . '/_motion.php';
require_once __DIR__ . '/_jog.php';
