<?php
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
// The tool's attitude range either side of its start-up zero, half-steps,
// when the controller does not report its own (60 degrees).
const TX_TOOL_RANGE_HALF_STEPS = 666;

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
    $estop = tx_estop_refusal($ctl, $order);
    if ($estop !== null) {
        return $estop;
    }
    $env = tx_envelope($ctl);
    $pose = tx_controller_pose($dir, $ctl, $env);
    $servo = $pose['servo'];
    $goto = tx_goto_target($order);
    if ($goto !== null) {
        return tx_move_refusal($env, $pose, $goto[0], $goto[1], $goto[2], $servo,
                               sprintf('x %d, y %d, z %d', $goto[0], $goto[1], $goto[2]));
    }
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
        case 'P2':
            // The tool's attitude range, counted from its start-up zero
            // through every earlier jog, as the controller reports it.
            $i = (int)substr($key, 1) - 1;
            $range = is_numeric($ctl['tool_range'] ?? null) ? (float)$ctl['tool_range'] : TX_TOOL_RANGE_HALF_STEPS;
            $drift = $ctl['tool_drift'][$i] ?? 0;
            $reach = (is_numeric($drift) ? (float)$drift : 0.0) + $pose['p' . ($i + 1)] + $n;
            if (abs($reach) > $range) {
                return sprintf('P%d would reach %.0f half-steps, outside the tool\'s range (%.0f..%.0f half-steps)',
                               $i + 1, $reach, -$range, $range);
            }
            return tx_too_long(abs($n) * ($key === 'P1' ? TX_P1_JOG_US : TX_P2_JOG_US) / 1e6);
    }
    return null;
}

// Null unless the controller reports its emergency stop: while the button is
// pressed every order is refused, once it is released every order but INIT
// and HOME, until one of them has run (STOP is never refused).
function tx_estop_refusal(?array $ctl, string $order): ?string
{
    $estop = $ctl['estop'] ?? null;
    if (!is_array($estop)) {
        return null;
    }
    if (($estop['input'] ?? false) === true) {
        return 'emergency stop active: release the button first';
    }
    if (($estop['latched'] ?? false) === true && $order !== 'INIT' && $order !== 'HOME') {
        return 'emergency stop active: send HOME or INIT first';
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

// The target [x, y, z] of a GOTO order already in the grammar, else null.
function tx_goto_target(string $order): ?array
{
    if (strncmp($order, TX_GOTO, strlen(TX_GOTO)) !== 0) {
        return null;
    }
    $v = array_map('intval', explode(',', substr($order, strlen(TX_GOTO))));
    return count($v) === 3 ? $v : null;
}

// About how long the controller takes for the order from the pose it holds,
// in seconds; null when that cannot be told (STORE, DELETEALL, STOP take no
// time to speak of). A replay counts its moves and its pauses.
function tx_order_duration(string $dir, string $order): ?float
{
    $ctl = tx_controller_state($dir);
    $env = tx_envelope($ctl);
    $pose = tx_controller_pose($dir, $ctl, $env);
    $servo = $pose['servo'];
    $move = fn($x, $y, $z, $s) => tx_move_time($env, $pose, $x, $y, $z, $s, TX_STEP_PAUSE_US)[0];
    $goto = tx_goto_target($order);
    if ($goto !== null) {
        return $move($goto[0], $goto[1], $goto[2], $servo);
    }
    if ($order === 'INIT') {
        return $move(0, 0, 0, [90, 90, 90]);
    }
    if ($order === 'REPLAY') {
        $text = @file_get_contents("$dir/" . TX_SEQUENCE_FILE);
        if ($text === false) {
            return null;
        }
        $total = 0.0;
        foreach (tx_sequence_check($text)['records'] as $r) {
            [$seconds, $pose] = tx_move_time($env, $pose, $r[0], $r[1], $r[2], [$r[3], $r[4], $r[5]],
                                             $r[6] < 0 ? TX_SLOW_STEP_PAUSE_US : TX_STEP_PAUSE_US);
            $total += $seconds + max(0, $r[6]);
        }
        return $total;
    }
    if (!preg_match('/\A([A-Za-z0-9]+),([+-]?[0-9]+)\z/', $order, $m)) {
        return null;
    }
    [$key, $n] = [$m[1], (int)$m[2]];
    switch ($key) {
        case 'X':
        case 'Y':
        case 'Z':
            $t = [$pose['x'], $pose['y'], $pose['z']];
            $t[['X' => 0, 'Y' => 1, 'Z' => 2][$key]] += $n;
            return $move($t[0], $t[1], $t[2], $servo);
        case 'Servo3':
        case 'Servo4':
        case 'Servo5':
            $servo[(int)substr($key, 5) - 3] += $n;
            return $move($pose['x'], $pose['y'], $pose['z'], $servo);
        case 'M1':
        case 'M2':
        case 'M3':
            return abs($n) * TX_WINCH_JOG_US / 1e6;
        case 'P1':
            return abs($n) * TX_P1_JOG_US / 1e6;
        case 'P2':
            return abs($n) * TX_P2_JOG_US / 1e6;
    }
    return null;
}
