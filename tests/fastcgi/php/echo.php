<?php
// The request body as the script receives it.
header("Content-Type: application/json");
$body = file_get_contents("php://input");
echo json_encode(["method" => $_SERVER["REQUEST_METHOD"], "length" => strlen($body),
                  "md5" => md5($body), "content_length" => $_SERVER["CONTENT_LENGTH"] ?? null,
                  "content_type" => $_SERVER["CONTENT_TYPE"] ?? null]);
