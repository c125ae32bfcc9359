<?php
// Accepts one order for the controller and hands it over as the command
// file. POST with the order in the form field "order" (or as the whole
// body, text/plain). Answers 200 {"ok":true,"order":...} when the command
// file was written, 400 for text outside the controller's grammar, 409 while
// the previous order is still waiting or running (nothing is overwritten).
require __DIR__ . '/_common.php';

tx_require_method(['POST']);

$order = tx_form_or_body('order');

$error = tx_order_error($order);
if ($error !== null) {
    tx_fail(400, $error);
}

$dir = tx_workdir();
tx_check_workdir($dir);
if (tx_order_pending($dir)) {
    tx_fail(409, 'the controller has not finished the previous order yet');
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
$final = "$dir/" . TX_COMMAND_FILE;
$published = @link($tmp, $final);
@unlink($tmp);
if (!$published) {
    if (tx_order_pending($dir)) {
        tx_fail(409, 'the controller has not finished the previous order yet');
    }
    tx_fail(500, "could not create $final");
}

tx_reply(200, ['ok' => true, 'order' => $order]);
