<?php
// Settings of the small shop page used by the benchmark.
const SHOP_NAME = "Winch parts";
const SHOP_CURRENCY = "EUR";
