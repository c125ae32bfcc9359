<?php
header("Content-Type: application/json");
$files = [];
foreach ($_FILES as $k => $f) {
    $files[$k] = ["name" => $f["name"], "size" => $f["size"], "error" => $f["error"],
                  "md5" => $f["error"] === 0 ? md5_file($f["tmp_name"]) : ""];
}
echo json_encode(["get" => $_GET, "post" => $_POST, "files" => $files,
                  "method" => $_SERVER["REQUEST_METHOD"]]);
