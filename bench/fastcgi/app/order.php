<?php
// The order form's target: checks the fields, then redirects (303).
require __DIR__ . "/lib/config.php";
require __DIR__ . "/lib/items.php";

$item = (int) ($_POST["item"] ?? 0);
$qty = (int) ($_POST["qty"] ?? 0);
if ($_SERVER["REQUEST_METHOD"] !== "POST" || $item < 1 || $item > count(shop_items()) || $qty < 1) {
    http_response_code(400);
    header("Content-Type: text/plain");
    echo "bad order\n";
    exit;
}
header("Location: /app/thanks.php?item=$item&qty=$qty", true, 303);
