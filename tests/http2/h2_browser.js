// The operator's page in headless Chromium over HTTPS: the login form, then
// the page itself, its scripts and styles and a call of its API, each
// checked to have come over HTTP/2. Started by test_h2_browser.py with
//   WEB_URL, WEB_USER, WEB_PASSWORD
// Exits 0 when every check held; prints what failed otherwise.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const url = process.env.WEB_URL;

async function protocols(page) {
  return page.evaluate(() => ({
    navigation: performance.getEntriesByType('navigation')[0].nextHopProtocol,
    resources: performance.getEntriesByType('resource')
      .filter((e) => e.name.startsWith(location.origin))
      .map((e) => [new URL(e.name).pathname, e.nextHopProtocol]),
  }));
}

async function main() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zv-h2-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: fs.existsSync('/usr/bin/chromium') ? '/usr/bin/chromium' : 'chromium',
    headless: true,
    // the test's own self-signed certificate; no QUIC, so that h2 is what
    // a browser takes for https here
    ignoreHTTPSErrors: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = context.pages()[0] || await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    const first = await page.goto(url);
    assert.equal(first.status(), 200, 'the login form is served');
    assert.match(page.url(), /\/login/);
    let p = await protocols(page);
    assert.equal(p.navigation, 'h2', 'the login form came over h2');

    await page.fill('input[name=user]', process.env.WEB_USER);
    await page.fill('input[name=password]', process.env.WEB_PASSWORD);
    await page.click('button[type=submit]');
    await page.waitForURL((u) => u.pathname === '/', { timeout: 15000 });
    await page.waitForLoadState('load');
    p = await protocols(page);
    assert.equal(p.navigation, 'h2', 'the page came over h2');
    assert.ok(p.resources.length > 0, 'the page loaded its own scripts and styles');
    for (const [name, proto] of p.resources) {
      assert.equal(proto, 'h2', `${name} came over h2`);
    }
    // the page's API, through the FastCGI gateway
    const api = await page.evaluate(async () => {
      const r = await fetch('/api/state.php', { cache: 'no-store' });
      await r.text();
      const e = performance.getEntriesByType('resource').filter((x) => x.name.includes('/api/state.php'));
      return { status: r.status, proto: e.length ? e[e.length - 1].nextHopProtocol : null };
    });
    assert.ok(api.status < 500 || api.status === 503, `the API answered (${api.status})`);
    assert.equal(api.proto, 'h2', 'the API call went over h2');
    assert.deepEqual(pageErrors.filter((m) => !/state|controller|fetch/i.test(m)), [],
      'the page raised no script error');
    console.log(`h2 checks held: ${p.resources.length} resources, API ${api.status}`);
  } finally {
    await context.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
