<?php
// Page frame: head, navigation and foot.
function shop_head(string $title): void
{
    header("Content-Type: text/html; charset=utf-8");
    echo "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>",
         htmlspecialchars($title), " - ", htmlspecialchars(SHOP_NAME), "</title></head><body>\n",
         "<nav><a href=\"/app/\">Catalogue</a> | <a href=\"/app/thanks.php\">Orders</a></nav>\n";
}

function shop_foot(): void
{
    echo "<footer>", htmlspecialchars(SHOP_NAME), " &middot; ", date("Y"), "</footer></body></html>\n";
}
