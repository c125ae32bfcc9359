<?php
// After an order.
require __DIR__ . "/lib/config.php";
require __DIR__ . "/lib/items.php";
require __DIR__ . "/lib/layout.php";

shop_head("Thank you");
$item = (int) ($_GET["item"] ?? 0);
$qty = (int) ($_GET["qty"] ?? 0);
echo "<h1>Thank you</h1>\n";
if ($item > 0) {
    $items = shop_items();
    printf("<p>%d &times; %s ordered.</p>\n", $qty, htmlspecialchars($items[$item - 1]["name"] ?? "?"));
}
shop_foot();
