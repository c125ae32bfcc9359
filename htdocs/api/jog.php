<?php
// The hold-to-jog. POST a JSON object with the header X-Tetherix: 1:
//   {"action": "start", "axis": "X"|"Y"|"Z"|"P1"|"P2", "dir": 1|-1}
//       writes the renewal file and the order JOG,AXIS,DIR: 200
//       {"ok":true,"order":...}; 400 for a bad axis or direction; 409 while
//       another order waits or runs.
//   {"action": "renew"}   renews the file: 200 {"ok":true,"jogging":bool},
//       jogging false once the controller has ended the jog (at the
//       envelope's edge, for instance).
//   {"action": "stop"}    ends the jog: 200 {"ok":true}.
// The page renews every 100 ms while a button or key is held; the
// controller ends the jog when the file is older than 250 ms.
require __DIR__ . '/_common.php';

tx_require_method(['POST']);
tx_guard(true);

$text = file_get_contents('php://input');
$data = json_decode($text === false ? '' : $text, true, 4);
if (!is_array($data) || !is_string($data['action'] ?? null)) {
    tx_fail(400, 'the request body is no JSON object with the string member "action" (start, renew or stop)');
}
$dir = tx_workdir();
tx_check_workdir($dir);

switch ($data['action']) {
    case 'start':
        $axis = $data['axis'] ?? null;
        $sign = $data['dir'] ?? null;
        if (!is_string($axis) || !in_array($axis, TX_JOG_AXES, true)) {
            tx_fail(400, 'the member "axis" must be one of ' . implode(', ', TX_JOG_AXES));
        }
        if ($sign !== 1 && $sign !== -1) {
            tx_fail(400, 'the member "dir" must be 1 or -1');
        }
        $order = "JOG,$axis,$sign";
        if (tx_order_pending($dir)) {
            tx_fail(409, 'the controller has not finished the previous order yet');
        }
        $refusal = tx_estop_refusal(tx_controller_state($dir), $order);
        if ($refusal !== null) {
            tx_fail(400, "$order refused: $refusal");
        }
        if (!tx_jog_renew($dir)) {
            tx_fail(500, "could not write $dir/" . TX_JOG_ALIVE_FILE);
        }
        // Published as order.php publishes an order: complete, and never
        // over one that another request published meanwhile.
        $tmp = tx_write_temp($dir, TX_COMMAND_FILE, $order);
        if ($tmp === null) {
            tx_fail(500, "could not write a temporary file in $dir");
        }
        $published = @link($tmp, "$dir/" . TX_COMMAND_FILE);
        @unlink($tmp);
        if (!$published) {
            if (tx_order_pending($dir)) {
                tx_fail(409, 'the controller has not finished the previous order yet');
            }
            tx_fail(500, "could not create $dir/" . TX_COMMAND_FILE);
        }
        tx_log_order($dir, $order);
        tx_reply(200, ['ok' => true, 'order' => $order]);
        break;
    case 'renew':
        $jogging = tx_jog_pending($dir) !== null;
        if ($jogging && !tx_jog_renew($dir)) {
            tx_fail(500, "could not renew $dir/" . TX_JOG_ALIVE_FILE);
        }
        tx_reply(200, ['ok' => true, 'jogging' => $jogging]);
        break;
    case 'stop':
        tx_jog_stop($dir);
        tx_reply(200, ['ok' => true]);
        break;
    default:
        tx_fail(400, 'the member "action" must be start, renew or stop');
}
