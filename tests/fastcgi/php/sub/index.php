<?php
echo "executed ", $_SERVER["SCRIPT_NAME"];
