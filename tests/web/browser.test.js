// The operator's page in a real headless Chromium, against the running
// system: zorval, php-cgi and Tetherix2 on the simulated board, started by
// test_web_browser.py, which passes
//   WEB_MODE            drive: orders, sequence, keyboard (board at full speed)
//                       stop: Stop on a phone-sized page (board in real time)
//                       https: login over HTTPS and jog
//                       hold: press-and-hold jog (board in real time);
//                       WEB_ZORVAL_PID, the server, is killed at its end
//                       estop: the emergency-stop banner (WEB_SIM_INPUTS)
//   WEB_USER, WEB_PASSWORD  the login (https)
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

const mode = process.env.WEB_MODE || 'drive';
const url = process.env.WEB_URL;
const workdir = process.env.WEB_WORKDIR;
const simStatePath = process.env.WEB_SIM_STATE;
const controllerPid = Number(process.env.WEB_CONTROLLER_PID);
const commandFile = path.join(workdir, 'TetherixCommands.txt');
const sequenceFile = path.join(workdir, 'coordinates.bot');
const stateFile = path.join(workdir, 'TetherixState.json');
const controllerLog = path.join(workdir, 'controller.log');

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
  const options = {
    executablePath: findChromium(),
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: mode === 'stop' ? { width: 390, height: 844 } : { width: 1500, height: 1000 },
  };
  if (mode === 'https') {
    // The test's own self-signed certificate.
    options.ignoreHTTPSErrors = true;
    options.httpCredentials = { username: process.env.WEB_USER, password: process.env.WEB_PASSWORD };
  }
  const context = await chromium.launchPersistentContext(userDataDir, options);
  try {
    const page = context.pages()[0] || await context.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    await page.goto(url);
    await until('the page is ready', async () => (await page.textContent('#status')).startsWith('Ready'));
    if (mode === 'stop') {
      await stopChecks(page);
    } else if (mode === 'hold') {
      await holdChecks(page);
    } else if (mode === 'estop') {
      await estopChecks(page);
    } else if (mode === 'https') {
      await keyboardJog(page, 'ArrowUp', 'y', 10);
    } else {
      await driveChecks(page);
    }
    assert.deepEqual(pageErrors, [], 'the page raised no script error');
  } finally {
    await context.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
}

// A key moves the effector by the chosen step along one axis.
async function keyboardJog(page, key, axis, step) {
  await page.check(`input[name=step][value="${step}"]`);
  // Keys count only while the page has the focus; the hint says so.
  await page.locator('#robot-title').click();
  await until('the key hint shows the keys work', async () =>
    page.locator('#keys-hint.active').isVisible());
  const before = simState();
  await page.keyboard.press(key);
  await until('the controller took the keyboard jog', () =>
    fs.readFileSync(controllerLog, 'utf8').includes(`commandsLine='${axis.toUpperCase()},${key === 'ArrowDown' || key === 'ArrowLeft' || key === 'PageDown' ? -step : step}'`));
  await orderDone(page, `the ${key} jog`);
  const after = simState();
  const sign = ['ArrowDown', 'ArrowLeft', 'PageDown'].includes(key) ? -1 : 1;
  assert.ok(Math.abs(after.effector[axis] - before.effector[axis] - sign * step) <= 1.5,
    `${key} moved ${axis} from ${before.effector[axis]} to ${after.effector[axis]}`);
}

// True when the element's centre lies in the viewport and nothing covers it.
async function inView(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    return !el.disabled && x >= 0 && y >= 0 && x <= window.innerWidth && y <= window.innerHeight &&
      document.elementFromPoint(x, y) === el;
  }, selector);
}

async function scrollToEnd(page) {
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
}

// Effector z of the simulated board, read twice some time apart: equal when
// the robot stands still.
async function standsStill() {
  const a = simState().effector.z;
  await sleep(400);
  return Math.abs(simState().effector.z - a) < 0.01;
}

async function stopChecks(page) {
  // The Stop button stays in view and usable at the end of a phone-sized
  // page, also while an order is pending.
  await scrollToEnd(page);
  assert.ok(await inView(page, '#stop'), 'Stop is visible at the bottom of the page');

  if (!fs.existsSync(stateFile)) {
    console.log('stop checks skipped: this controller does not report its state, so it has no STOP');
    return;
  }

  // A long move is stopped on its way.
  await page.check('#step-typed');
  await page.fill('#step-value', '15000');
  await page.getByRole('button', { name: 'Z −', exact: true }).click();
  await until('the move is under way', () => simState().effector.z < -300);
  assert.ok(await page.getByRole('button', { name: 'Z +', exact: true }).isDisabled());
  await scrollToEnd(page);
  assert.ok(await inView(page, '#stop'), 'Stop is visible and enabled during the move');
  await page.click('#stop');
  await until('the controller took the stop', () => !fs.existsSync(commandFile), 5000);
  await until('the robot stands still', standsStill, 5000);
  const stoppedZ = simState().effector.z;
  assert.ok(stoppedZ > -14500, `the move was stopped on its way (z ${stoppedZ})`);
  assert.match(fs.readFileSync(controllerLog, 'utf8'), /Stopped at/);
  await until('the page is ready after the stop', async () =>
    (await page.textContent('#status')).startsWith('Ready'));

  // A slow replay is stopped too, and its progress is shown while it runs.
  await page.setInputFiles('#upload-file', {
    name: 'slow.bot', mimeType: 'text/plain', buffer: Buffer.from('0, 0, -15000, 90, 90, 90, -1\n'),
  });
  await page.click('#upload');
  await until('the sequence is stored', async () =>
    /^Stored slow\.bot: 1 records/.test(await page.textContent('#upload-result')));
  assert.equal(fs.readFileSync(sequenceFile, 'utf8'), '0, 0, -15000, 90, 90, 90, -1;\n');
  const startZ = simState().effector.z;
  await page.getByRole('button', { name: 'REPLAY', exact: true }).click();
  await until('the page shows the replay progress', async () =>
    /record 1 of 1/.test(await page.textContent('#replay')));
  await until('the replay moves', () => simState().effector.z < startZ - 50);
  await page.click('#stop');
  await until('the controller took the stop', () => !fs.existsSync(commandFile), 5000);
  await until('the robot stands still', standsStill, 5000);
  assert.ok(simState().effector.z > -14500, 'the replay was stopped on its way');
  await until('the page is ready after the stopped replay', async () =>
    (await page.textContent('#status')).startsWith('Ready'));
  assert.ok(await page.locator('#replay').isHidden(), 'no replay progress once it was stopped');
}

// The effector moves while a hold-to-jog button or key is held and stands
// still soon after its release.
async function holdChecks(page) {
  const held = async (what, press, release, axis, sign) => {
    const start = simState().effector[axis];
    await press();
    await until(`${what} moves while held`, () => sign * (simState().effector[axis] - start) > 200, 5000);
    await sleep(300);
    const during = simState().effector[axis];
    assert.ok(sign * (during - start) > 400, `${what} keeps moving while held (${start} -> ${during})`);
    await release();
    const released = Date.now();
    await until(`${what} stands still after the release`, async () => {
      const a = simState().effector[axis];
      await sleep(150);
      return Math.abs(simState().effector[axis] - a) < 0.01;
    }, 3000);
    // Within half a second of the release, and the 150 ms this look takes.
    assert.ok(Date.now() - released < 900, `${what} stopped in time (${Date.now() - released} ms)`);
    await until(`${what} is done`, () => !fs.existsSync(commandFile), 3000);
    assert.equal(simState().cable.join(), JSON.parse(fs.readFileSync(stateFile, 'utf8')).pose.cable.join(),
      'the controller counts the cables the simulator sees');
  };
  // Presses the button where it is now (a message in the header moves it).
  const pressHold = async (p, name) => {
    const button = p.getByRole('button', { name, exact: true });
    await button.scrollIntoViewIfNeeded();
    const box = await button.boundingBox();
    await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await p.mouse.down();
  };
  await held('the button', () => pressHold(page, 'Hold X +'), () => page.mouse.up(), 'x', 1);
  assert.match(fs.readFileSync(controllerLog, 'utf8'), /^Jog X\+ ended at /m);
  await until('the page is ready after the jog', async () =>
    (await page.textContent('#status')).startsWith('Ready'));

  await page.check('#hold-keys');
  await page.locator('#robot-title').click();
  await held('the held key', () => page.keyboard.down('ArrowUp'), () => page.keyboard.up('ArrowUp'), 'y', 1);
  assert.match(fs.readFileSync(controllerLog, 'utf8'), /^commandsLine='JOG,Y,1'$/m);
  await until('the page is ready after the key jog', async () =>
    (await page.textContent('#status')).startsWith('Ready'));

  // A server that cannot be reached any more: the page says so and stops
  // renewing, the controller ends the jog by itself.
  await held('the jog cut from the server', () => pressHold(page, 'Hold X +'), async () => {
    await page.route('**/api/jog.php', (route) => route.abort());
  }, 'x', 1);
  await until('the page says the server is lost', async () =>
    /Jog stopped: the server cannot be reached/.test(await page.textContent('#error')));
  await page.mouse.up();
  await page.unroute('**/api/jog.php');
  await until('the page is ready after the cut jog', async () =>
    (await page.textContent('#status')).startsWith('Ready'));

  // Closing the tab in the middle of a held jog.
  const other = await page.context().newPage();
  await other.goto(url);
  await until('the second page is ready', async () => (await other.textContent('#status')).startsWith('Ready'));
  await held('the jog of a closed tab', () => pressHold(other, 'Hold Y −'), () => other.close(), 'y', -1);

  // The web server killed during a held jog.
  const zorvalPid = Number(process.env.WEB_ZORVAL_PID);
  if (zorvalPid > 0) {
    // A hidden page ends its jogs: the first page comes to the front again.
    await page.bringToFront();
    await held('the jog whose server was killed', () => pressHold(page, 'Hold X +'),
      () => process.kill(zorvalPid, 'SIGKILL'), 'x', 1);
    await page.mouse.up();
  }
}

// The emergency-stop input shows a red banner in the header with what to do,
// until it is released and INIT is sent.
async function estopChecks(page) {
  const inputs = process.env.WEB_SIM_INPUTS;
  const switches = 'limit1 25000\nlimit2 25000\nlimit3 25000\n';
  fs.writeFileSync(inputs, 'estop 0\n' + switches);

  // With limit switches the pose is unknown until HOME: the warning offers
  // it, and INIT asks first.
  const warning = page.locator('#uncertain');
  await until('the page says the pose is unknown', async () =>
    /The pose is not known \(not homed since the controller started\)/.test(await warning.textContent()));
  let asked = '';
  page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
  await page.getByRole('button', { name: 'INIT', exact: true }).click();
  await until('INIT asked to confirm', () => /The pose is unknown/.test(asked));
  await sleep(300);
  assert.ok(!fs.existsSync(commandFile), 'a declined INIT is not sent');
  await warning.getByRole('button', { name: 'HOME', exact: true }).click();
  await orderDone(page, 'HOME');
  assert.match(fs.readFileSync(controllerLog, 'utf8'), /^Homed: /m);
  await until('the warning is gone after HOME', () => warning.isHidden());

  const banner = page.locator('#estop');
  assert.ok(await banner.isHidden(), 'no banner while the input is released');
  fs.writeFileSync(inputs, 'estop 1\n' + switches);
  await until('the banner shows the emergency stop', async () =>
    (await banner.isVisible()) && /EMERGENCY STOP/.test(await banner.textContent()));
  assert.match(await banner.textContent(), /release the button, then send HOME \(or INIT/);
  const colour = await banner.evaluate((el) => getComputedStyle(el).backgroundColor);
  assert.equal(colour, 'rgb(176, 0, 32)', 'the banner is red');
  const top = await banner.evaluate((el) => el.closest('header') !== null);
  assert.ok(top, 'the banner sits in the sticky header');
  fs.writeFileSync(inputs, 'estop 0\n' + switches);
  await until('the banner says the button was released', async () =>
    /Emergency stop released/.test(await banner.textContent()));
  await page.getByRole('button', { name: 'INIT', exact: true }).click();
  await orderDone(page, 'INIT');
  await until('the banner is gone', () => banner.isHidden());
}

async function driveChecks(page) {
  {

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
      assert.ok(await page.locator('#stop').isEnabled(), 'Stop is never disabled');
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

    // A target outside the envelope is refused in words before anything is
    // sent; so is a servo beyond its range.
    await page.fill('#step-value', '100000');
    await page.getByRole('button', { name: 'X +', exact: true }).click();
    assert.match(await page.textContent('#error'), /not sent: .*outside the working envelope/);
    await page.getByRole('button', { name: 'S3 +', exact: true }).click();
    assert.match(await page.textContent('#error'), /servo 3 would go from 90 to 100090 degrees/);
    await sleep(300);
    assert.ok(!fs.existsSync(commandFile), 'nothing was sent');
    assert.ok((await page.locator('#top-view .envelope').getAttribute('points')).split(' ').length === 3,
      'the envelope is drawn in the top view');

    // Keyboard jogging.
    await keyboardJog(page, 'ArrowRight', 'x', 10);
    await keyboardJog(page, 'PageDown', 'z', 100);

    if (process.env.WEB_SCREENSHOT) {
      // A pose away from the origin, so that the drawing shows something.
      await page.fill('#step-value', '6000');
      await press(page, 'X +', 'X,6000');
      await press(page, 'Y −', 'Y,-6000');
      await press(page, 'Z −', 'Z,-6000');
      await page.check('input[name=step][value="10"]');
      await press(page, 'S5 +', 'Servo5,10');
      await page.check('input[name=step][value="100"]');
      await page.evaluate(() => { document.getElementById('error').hidden = true; });
      await page.screenshot({ path: process.env.WEB_SCREENSHOT, fullPage: true });
    }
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
