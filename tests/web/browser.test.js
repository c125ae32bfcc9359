// The operator's page in a real headless Chromium, against the running
// system: zorval, php-cgi and Tetherix2 on the simulated board, started by
// test_web_browser.py, which passes
//   WEB_URL             address of the page
//   WEB_WORKDIR         the controller's working directory
//   WEB_SIM_STATE       the simulator's state file
//   WEB_CONTROLLER_PID  the controller's process id
//   WEB_SCREENSHOT      (optional) where to save a picture of the page
// Exits 0 when every check held; prints what failed otherwise.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const url = process.env.WEB_URL;
const workdir = process.env.WEB_WORKDIR;
const simStatePath = process.env.WEB_SIM_STATE;
const controllerPid = Number(process.env.WEB_CONTROLLER_PID);
const commandFile = path.join(workdir, 'TetherixCommands.txt');
const sequenceFile = path.join(workdir, 'coordinates.bot');

function findChromium() {
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch (e) { /* next */ }
    }
  }
  return '/usr/bin/chromium';
}

function simState() {
  return JSON.parse(fs.readFileSync(simStatePath, 'utf8'));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, test, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    let value;
    try {
      value = await test();
    } catch (e) {
      value = false;
    }
    if (value) {
      return value;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting until ${what}`);
    }
    await sleep(25);
  }
}

// Waits until the controller has executed the order (deleted the command
// file) and the page shows that it is ready again.
async function orderDone(page, order) {
  await until(`the controller took ${order}`, () => !fs.existsSync(commandFile));
  await until(`the page is ready after ${order}`, async () =>
    (await page.textContent('#status')).startsWith('Ready'));
}

async function press(page, label, order) {
  await page.getByRole('button', { name: label, exact: true }).click();
  await orderDone(page, order);
}

async function main() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tetherix-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: findChromium(),
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1500, height: 1000 },
  });
  try {
    const page = context.pages()[0] || await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    await page.goto(url);
    await until('the page is ready', async () => (await page.textContent('#status')).startsWith('Ready'));

    // X +10 with the controller held: the page shows the order waiting and
    // sends nothing else until it has run.
    const before = simState();
    await page.check('input[name=step][value="10"]');
    process.kill(controllerPid, 'SIGSTOP');
    try {
      await page.getByRole('button', { name: 'X +', exact: true }).click();
      await until('the page shows the pending order', async () =>
        /X,10/.test(await page.textContent('#status')));
      assert.equal(fs.readFileSync(commandFile, 'utf8'), 'X,10');
      assert.ok(await page.getByRole('button', { name: 'Y +', exact: true }).isDisabled(),
        'order buttons stay disabled while an order is pending');
      assert.ok(await page.getByRole('button', { name: 'INIT', exact: true }).isDisabled());
      await page.getByRole('button', { name: 'Y +', exact: true }).click({ force: true, timeout: 2000 }).catch(() => {});
      await sleep(300);
      assert.equal(fs.readFileSync(commandFile, 'utf8'), 'X,10', 'no second order was written');
    } finally {
      process.kill(controllerPid, 'SIGCONT');
    }
    await orderDone(page, 'X,10');
    const moved = simState();
    assert.equal(moved.moves, before.moves + 1);
    assert.ok(Math.abs(moved.effector.x - before.effector.x - 10) <= 1.5,
      `effector x moved from ${before.effector.x} to ${moved.effector.x}`);
    assert.ok(Math.abs(moved.effector.y - before.effector.y) <= 1.5);
    assert.ok(Math.abs(moved.effector.z - before.effector.z) <= 1.5);
    await until('the page shows the new x', async () =>
      Math.abs(Number(await page.textContent('#pos-x')) - moved.effector.x) <= 0.06);
    assert.match(await page.textContent('#reported'), /last move to 10, 0, 0/);
    assert.equal(await page.textContent('#cable-1'), String(moved.cable[0]));

    // STORE, INIT, REPLAY: the sequence brings the robot back to the pose.
    await press(page, 'STORE', 'STORE');
    await until('the page lists the stored pose', async () =>
      (await page.locator('#records tr').count()) === 1);
    const row = await page.locator('#records tr td').allTextContents();
    assert.deepEqual(row, ['1', '10', '0', '0', '90', '90', '90', '0']);
    await press(page, 'INIT', 'INIT');
    const home = simState();
    assert.ok(Math.abs(home.effector.x - before.effector.x) <= 1.5, 'INIT went back to the origin');
    await press(page, 'REPLAY', 'REPLAY');
    const replayed = simState();
    assert.deepEqual(replayed.cable, moved.cable, 'REPLAY restored the cable lengths');
    assert.deepEqual(replayed.servo, moved.servo);
    assert.ok(Math.abs(replayed.effector.x - moved.effector.x) <= 0.5);

    // A broken sequence is refused and the stored one stays.
    const stored = fs.readFileSync(sequenceFile, 'utf8');
    await page.setInputFiles('#upload-file', {
      name: 'broken.bot', mimeType: 'text/plain', buffer: Buffer.from('100, 0, 0, 90, 90,\n'),
    });
    await page.click('#upload');
    await until('the page reports the refusal', async () =>
      /^Refused broken\.bot: .*7 fields/.test(await page.textContent('#upload-result')));
    assert.equal(fs.readFileSync(sequenceFile, 'utf8'), stored);
    assert.equal(await page.locator('#records tr').count(), 1);

    // A refused order is explained in words.
    await page.check('#step-typed');
    await page.fill('#step-value', '3000000000');
    await page.getByRole('button', { name: 'Z +', exact: true }).click();
    assert.match(await page.textContent('#error'), /not a whole number from 1 to 2147483647/);
    assert.ok(!fs.existsSync(commandFile));

    if (process.env.WEB_SCREENSHOT) {
      // A pose away from the origin, so that the drawing shows something.
      await page.fill('#step-value', '6000');
      await press(page, 'X +', 'X,6000');
      await press(page, 'Y −', 'Y,-6000');
      await press(page, 'Z −', 'Z,-6000');
      await press(page, 'S5 +', 'Servo5,6000');
      await page.check('input[name=step][value="100"]');
      await page.evaluate(() => { document.getElementById('error').hidden = true; });
      await page.screenshot({ path: process.env.WEB_SCREENSHOT, fullPage: true });
    }
    assert.deepEqual(pageErrors, [], 'the page raised no script error');
  } finally {
    await context.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
}

// A check that hangs fails the test instead of stalling it; closing the
// context on exit is left to Playwright's own exit handler.
const watchdog = setTimeout(() => {
  console.error('browser test failed: it did not end within 150 s');
  process.exit(1);
}, 150000);
watchdog.unref();

main().then(() => {
  console.log('browser test: all checks held');
}, (e) => {
  console.error('browser test failed:', e && e.stack ? e.stack : e);
  process.exitCode = 1;
});
