<?php
// Accepts one order for the controller and hands it over as the command
// file. POST a JSON object {"order": "..."} with the header X-Tetherix: 1.
// Answers 200 {"ok":true,"order":...} when the command file was written;
// 400 for text outside the controller's grammar and for an order the
// controller must not run from the pose it holds (a target outside the
// working envelope, a servo outside 0..180, a winch jog to a cable length
// outside the envelope, an order longer than the allowed time); 409 while
// the previous order is still waiting or running (nothing is overwritten).
// STOP, HOLD and RESUME are taken at any time: they replace a waiting
// order, and the controller sees them while it moves (HOLD brings the
// motion to rest, RESUME lets it go on). JOGSTOP ends a hold-to-jog (see
// jog.php) and replaces nothing else. Every accepted order is recorded in
// the order log.
require __DIR__ . '/_common.php';

tx_require_method(['POST']);
tx_guard(true);

$order = tx_json_field('order');

$error = tx_order_error($order);
if ($error !== null) {
    tx_fail(400, $error);
}

$dir = tx_workdir();
tx_check_workdir($dir);
$final = "$dir/" . TX_COMMAND_FILE;

if ($order === TX_JOGSTOP) {
    tx_jog_stop($dir);
    tx_log_order($dir, $order);
    tx_reply(200, ['ok' => true, 'order' => $order]);
    exit;
}

if (in_array($order, TX_CONTROL, true)) {
    // A rename replaces whatever waits under the command file's name with a
    // new file, which the controller notices even in the middle of a move.
    $tmp = tx_write_temp($dir, TX_COMMAND_FILE, $order);
    if ($tmp === null) {
        tx_fail(500, "could not write a temporary file in $dir");
    }
    if (!@rename($tmp, $final)) {
        @unlink($tmp);
        tx_fail(500, "could not create $final");
    }
    tx_log_order($dir, $order);
    tx_reply(200, ['ok' => true, 'order' => $order]);
    exit;
}

if (tx_order_pending($dir)) {
    tx_fail(409, 'the controller has not finished the previous order yet');
}

$refusal = tx_order_refusal($dir, $order);
if ($refusal !== null) {
    tx_fail(400, "$order refused: $refusal");
}

// The controller reads the command file as soon as it appears, so the text
// is written under another name first and then linked in under the command
// file's name: the link appears complete and atomically, and it fails
// instead of replacing a command file that another request published in
// the meantime.
$tmp = tx_write_temp($dir, TX_COMMAND_FILE, $order);
if ($tmp === null) {
    tx_fail(500, "could not write a temporary file in $dir");
}
$published = @link($tmp, $final);
@unlink($tmp);
if (!$published) {
    if (tx_order_pending($dir)) {
        tx_fail(409, 'the controller has not finished the previous order yet');
    }
    tx_fail(500, "could not create $final");
}
tx_log_order($dir, $order);

tx_reply(200, ['ok' => true, 'order' => $order]);
