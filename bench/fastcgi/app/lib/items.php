<?php
// The catalogue: a fixed list, priced and filtered like a database result.
function shop_items(string $filter = ""): array
{
    $names = ["cable drum", "stepper motor", "servo horn", "pulley", "end stop",
              "tool mount", "belt", "bearing", "spool", "driver board"];
    $items = [];
    foreach ($names as $i => $name) {
        if ($filter !== "" && stripos($name, $filter) === false) {
            continue;
        }
        $items[] = ["id" => $i + 1, "name" => $name, "price" => 4.5 + 3.25 * $i,
                    "stock" => ($i * 7) % 11];
    }
    return $items;
}

function shop_price(float $p): string
{
    return number_format($p, 2, ",", ".") . " " . SHOP_CURRENCY;
}
