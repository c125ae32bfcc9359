<?php
// The catalogue page with its order form.
require __DIR__ . "/lib/config.php";
require __DIR__ . "/lib/items.php";
require __DIR__ . "/lib/layout.php";

$filter = trim($_GET["q"] ?? "");
shop_head("Catalogue");
echo "<h1>Catalogue</h1>\n<table>\n";
foreach (shop_items($filter) as $item) {
    printf("<tr><td>%d</td><td>%s</td><td>%s</td><td>%s</td></tr>\n", $item["id"],
           htmlspecialchars($item["name"]), shop_price($item["price"]),
           $item["stock"] > 0 ? "in stock" : "sold out");
}
echo "</table>\n";
echo "<form method=\"post\" action=\"/app/order.php\">\n",
     "<input name=\"item\" type=\"number\" min=\"1\"> <input name=\"qty\" type=\"number\" min=\"1\">\n",
     "<button>Order</button></form>\n";
shop_foot();
