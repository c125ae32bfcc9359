<?php
// The site's front controller: names the page it was asked for.
header("Content-Type: application/json");
echo json_encode(["router" => true, "uri" => $_SERVER["REQUEST_URI"],
                  "script" => $_SERVER["SCRIPT_NAME"],
                  "path_info" => $_SERVER["PATH_INFO"] ?? null]);
