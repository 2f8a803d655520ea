// The status page in a real browser: the embedded page served by the real program, opened in
// headless Chromium. Where a test needs a connector in a given state, the browser's answer to
// GET /status is replaced by a made-up status (the page's templates are what is under test);
// everything else talks to the running program.
'use strict';

const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {spawn} = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const {chromium} = require('playwright-core');

const exe = process.env.DUROVOVIRIV_EXE;
const screenshotDir = process.env.SCREENSHOT_DIR || os.tmpdir();

let browser;
let folder;
let port;
let program;

function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.on('error', reject);
        server.listen(0, '127.0.0.1', () => {
            const {port} = server.address();
            server.close(() => resolve(port));
        });
    });
}

function writeConfig(links) {
    const config = {
        disable_restart_on_crash: true,
        links,
        rest_server: {listen_address: `127.0.0.1:${port}`},
        log: {disable_logging_to_file: true},
    };
    fs.writeFileSync(path.join(folder, 'page.json'), JSON.stringify(config));
}

async function waitForServer() {
    for (let i = 0; i < 200; i++) {
        try {
            const answer = await fetch(`http://127.0.0.1:${port}/status`);
            if (answer.ok) return;
        } catch (e) {
        }
        await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error('the status server did not come up');
}

async function startProgram() {
    program = spawn(exe, ['-c', path.join(folder, 'page')], {cwd: folder, stdio: 'ignore'});
    await waitForServer();
}

function stopProgram() {
    if (!program || program.exitCode !== null) return Promise.resolve();
    return new Promise((resolve) => {
        program.once('exit', resolve);
        program.kill('SIGTERM');
    });
}

before(async () => {
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'durovoviriv-test-page-'));
    port = await freePort();
    writeConfig([]);
    await startProgram();
    browser = await chromium.launch({
        executablePath: process.env.CHROMIUM_EXE || '/usr/bin/chromium',
        args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
               '--disable-component-update', '--no-first-run', '--disable-quic', '--disable-sync'],
    });
});

after(async () => {
    if (browser) await browser.close();
    await stopProgram();
    fs.rmSync(folder, {recursive: true, force: true});
});

// A fresh browser context per test: its own local storage.
async function openPage(t, statusAnswer) {
    const context = await browser.newContext();
    t.after(() => context.close());
    const page = await context.newPage();
    if (statusAnswer) {
        await page.route('**/status', (route) =>
            route.fulfill({contentType: 'application/json', body: JSON.stringify(statusAnswer)}));
    }
    await page.goto(`http://127.0.0.1:${port}/`);
    return page;
}

function connector(fields) {
    return Object.assign({
        type: 'jps-roip', ready: false, uptime: 0, receiving: false, sending: false,
        last_error: {code: 0, description: '', time: ''},
    }, fields);
}

test('the page is served at / and /index.htm with its libraries', async (t) => {
    for (const target of ['/', '/index.htm']) {
        const answer = await fetch(`http://127.0.0.1:${port}${target}`);
        assert.equal(answer.status, 200);
        assert.match(await answer.text(), /<title>Kylto Bridge Status<\/title>/);
    }
    const page = await openPage(t);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.reload();
    await page.locator('#linksList .alert').waitFor();
    assert.deepEqual(errors, []);
    assert.equal(await page.evaluate(() => typeof $.render.linksTmpl), 'function');
    assert.equal(await page.locator('#bridge-address').getAttribute('placeholder'),
                 `http://127.0.0.1:${port}`);
});

test('without links the page gives both paths', async (t) => {
    const page = await openPage(t);
    const advice = page.locator('#linksList .alert-primary');
    await advice.waitFor();
    const text = await advice.innerText();
    assert.match(text, /No links configured/);
    const marks = await advice.locator('mark').allInnerTexts();
    assert.equal(marks.length, 2);
    assert.equal(marks[0], path.join(folder, 'page.json'));
    assert.equal(marks[1], 'console');
    assert.match(text, /Modify config file at .* and click Restart\./);
    assert.match(text, /Check log file for errors at /);
});

test('connector cards show their badges', async (t) => {
    const status = {
        log_file: 'console', config_file: 'page.json',
        links: [{
            name: 'Dispatch',
            connectors: [
                connector({ready: true, uptime: 3661,
                           last_error: {code: 2004, description: 'old', time: 'then'}}),
                connector({type: 'kylto-channel-api',
                           last_error: {code: 3001, description: 'Not connected',
                                        time: 'Saturday, 12-Dec-26 22:00:00 UTC'}}),
                connector({}),
                connector({ready: true, sending: true, receiving: true}),
            ],
        }],
    };
    const page = await openPage(t, status);
    const cards = page.locator('#linksList .card-group > .card');
    await cards.first().waitFor();
    assert.equal(await cards.count(), 4);
    assert.equal(await page.locator('#linksList h3').innerText(), 'Dispatch');

    const badges = async (i) => cards.nth(i).locator('.badge').allInnerTexts();
    // Ready: no error shown, whatever the last error was.
    assert.deepEqual(await badges(0), ['ready']);
    assert.match(await cards.nth(0).locator('.card-footer').innerText(), /^Uptime: 1h 1m 1s$/);
    // Not ready with an error: code and description, then the time in parentheses.
    assert.deepEqual(await badges(1), ['3001 Not connected']);
    assert.equal(await cards.nth(1).locator('.card-text small.text-muted').innerText(),
                 '(Saturday, 12-Dec-26 22:00:00 UTC)');
    assert.equal(await cards.nth(1).locator('.card-title').innerText(), 'kylto-channel-api');
    // Not ready, no error.
    assert.deepEqual(await badges(2), ['Waiting...']);
    // Sending before receiving.
    assert.deepEqual(await badges(3), ['ready', 'sending', 'receiving']);
    await page.screenshot({path: path.join(screenshotDir, 'status-page-badges.png'), fullPage: true});
});

test('values holding markup are shown as text', async (t) => {
    const evil = '<img src=x onerror="window.__injected=1"><b>bold</b>';
    const status = {
        log_file: evil, config_file: evil,
        links: [{name: evil, connectors: [connector({
            type: evil, last_error: {code: 3008, description: evil, time: evil}})]}],
    };
    const page = await openPage(t, status);
    await page.locator('#linksList h3').waitFor();
    assert.equal(await page.locator('#linksList h3').innerText(), evil);
    assert.equal(await page.locator('#linksList img, #linksList b').count(), 0);

    const empty = await openPage(t, {log_file: evil, config_file: evil, links: []});
    await empty.locator('#linksList mark').first().waitFor();
    assert.deepEqual(await empty.locator('#linksList mark').allInnerTexts(), [evil, evil]);
    assert.equal(await empty.locator('#linksList img, #linksList b').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    assert.equal(await empty.evaluate(() => window.__injected), undefined);
});

test('formatTimeInterval', async (t) => {
    const page = await openPage(t);
    const cases = [[0, '0s'], [59, '59s'], [60, '1m 0s'], [90, '1m 30s'], [3600, '1h 0m 0s'],
                   [3661, '1h 1m 1s'], [86399, '23h 59m 59s'], [86400, '1d 0h 0m 0s'],
                   [200000, '2d 7h 33m 20s']];
    for (const [seconds, text] of cases) {
        assert.equal(await page.evaluate((s) => formatTimeInterval(s), seconds), text, `${seconds}`);
    }
});

test('the address typed in is remembered across reloads and used at once', async (t) => {
    const page = await openPage(t);
    const requested = [];
    page.on('request', (r) => requested.push(r.url()));
    const typed = `http://localhost:${port}`;
    await page.fill('#bridge-address', typed);
    await page.locator('#bridge-address').dispatchEvent('change');
    assert.equal(await page.evaluate(() => localStorage.getItem('url')), typed);

    await page.reload();
    assert.equal(await page.inputValue('#bridge-address'), typed);
    await page.waitForRequest(`${typed}/status`);

    // Emptied, the page's own origin comes back.
    await page.fill('#bridge-address', '');
    await page.locator('#bridge-address').dispatchEvent('change');
    assert.equal(await page.evaluate(() => localStorage.getItem('url')), '');
    await page.waitForRequest(`http://127.0.0.1:${port}/status`);
});

// Clicks Restart and returns the text of the browser alert it raised; the alert is dismissed
// at once, so that the click can finish.
async function restartAlert(page) {
    const shown = new Promise((resolve) => page.once('dialog', (dialog) => {
        resolve(dialog.message());
        dialog.dismiss();
    }));
    await page.click('#btn-reload-config');
    return shown;
}

test('Restart restarts the bridge; a refused restart shows the error', async (t) => {
    const page = await openPage(t);
    await page.locator('#linksList .alert').waitFor();
    assert.equal(await restartAlert(page), 'Kylto Bridge restarted');
    // The form is never submitted: the page stays.
    assert.equal(page.url(), `http://127.0.0.1:${port}/`);
    await waitForServer();

    const remote = await openPage(t);
    await remote.route('**/restart', (route) => route.fulfill({
        contentType: 'text/plain; charset=utf-8',
        body: '{"error":"Not allowed for remote request"}',
    }));
    assert.equal(await restartAlert(remote),
                 'Error, when trying to restart the bridge: Not allowed for remote request');
});

// The page handles the answers in turn, so an alert raised by any of the answers that are not a
// JSON object would come before the one raised by the last answer.
test('a restart answer that is not a JSON object shows nothing', async (t) => {
    const page = await openPage(t);
    const shown = [];
    page.on('dialog', (dialog) => {
        shown.push(dialog.message());
        dialog.dismiss();
    });
    const text = (body) => ({contentType: 'text/plain; charset=utf-8', body});
    let answer;
    await page.route('**/restart', (route) => route.fulfill(answer));
    const silent = [
        text('restarting'), text(''), text('null'), text('42'), text('"ok"'), text('[]'),
        // Labelled as JSON, an answer reaches the page already parsed and its parse fails.
        {contentType: 'application/json', body: '{"status":"ok"}'},
        {contentType: 'application/json', body: '{"error":"Not supported"}'},
    ];
    for (const a of silent) {
        answer = a;
        const answered = page.waitForResponse('**/restart');
        await page.click('#btn-reload-config');
        await answered;
    }
    answer = text('{"error":"Not supported"}');
    const last = page.waitForEvent('dialog');
    await page.click('#btn-reload-config');
    await last;
    assert.deepEqual(shown, ['Error, when trying to restart the bridge: Not supported']);
});

test('a lost bridge shows the connection alert until it comes back', async (t) => {
    const page = await openPage(t);
    await page.locator('#linksList .alert-primary').waitFor();
    await stopProgram();
    const alert = page.locator('#linksList .alert-danger');
    await alert.waitFor({timeout: 10000});
    assert.equal(await alert.innerText(),
                 `Connection error when trying to reach (http://127.0.0.1:${port}/status), ` +
                 'will retry automatically');
    await page.screenshot({path: path.join(screenshotDir, 'status-page-alert.png')});

    await startProgram();
    await page.locator('#linksList .alert-primary').waitFor({timeout: 15000});
    assert.equal(await alert.count(), 0);
});
