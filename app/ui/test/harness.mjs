// Serves the bundled page with the window's content security policy and drives it in headless
// Chromium with the fake bridge; every page fails its test on a console error or a CSP violation.
import { createServer } from 'node:http';
import { readFile, readdir, mkdir } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const dist = process.env.PLATTERHAND_PAGE_DIST || path.join(here, '..', 'dist');
export const shots = process.env.PLATTERHAND_PAGE_SHOTS || path.join(here, '..', 'screenshots');
// The window's policy: no inline script and no eval.
export const csp =
  "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";
const browserPath = process.env.PLATTERHAND_CHROMIUM || '/usr/bin/chromium';
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.txt': 'text/plain' };

export async function fixtures() {
  const dir = path.join(here, 'fixtures');
  const out = {};
  for (const f of await readdir(dir)) {
    if (f.endsWith('.json')) out[f.slice(0, -5)] = JSON.parse(await readFile(path.join(dir, f), 'utf8'));
  }
  return out;
}

function serve() {
  const server = createServer(async (req, res) => {
    const name = new URL(req.url, 'http://x').pathname.replace(/^\/+/, '') || 'index.html';
    const file = path.join(dist, path.basename(name));
    if (!existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': types[path.extname(file)] || 'application/octet-stream',
      'Content-Security-Policy': csp,
      'Cache-Control': 'no-store',
    });
    res.end(await readFile(file));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

/**
 * One browser for the whole test file, started before its first test and closed after its last.
 * `browser()` is that browser; `withPage(options, fn)` gives one test a page of its own and
 * closes it however the test ends.
 */
export function browserPerFile() {
  let b;
  before(async () => {
    b = await startBrowser();
  });
  after(async () => {
    await b?.close();
  });
  const browser = () => b;
  async function withPage(options, fn) {
    const p = await b.open(options);
    try {
      await fn(p);
    } finally {
      await p.close();
    }
  }
  return { browser, withPage };
}

/** One browser and one server for a test file; close() stops both. */
export async function startBrowser() {
  if (!existsSync(path.join(dist, 'main.js'))) throw new Error(`the page is not built: ${dist}/main.js is missing`);
  if (!existsSync(browserPath)) throw new Error(`Chromium is missing at ${browserPath} (scripts/install-deps)`);
  const server = await serve();
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: browserPath,
      headless: true,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
  } catch (e) {
    server.close();
    throw new Error(`Chromium could not start: ${e.message}`);
  }
  const url = `http://127.0.0.1:${server.address().port}/index.html`;
  const fx = await fixtures();
  await mkdir(shots, { recursive: true });
  return {
    fx,
    async open(options = {}) {
      return openPage(browser, url, fx, options);
    },
    async close() {
      await browser.close();
      await new Promise((r) => server.close(r));
    },
  };
}

async function openPage(browser, url, fx, { width = 1280, height = 800, scale = 1, scheme = 'dark', setup, storage } = {}) {
  const context = await browser.newContext({
    viewport: { width, height },
    deviceScaleFactor: scale,
    colorScheme: scheme,
  });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console error: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.addInitScript((f) => {
    window.__fixtures = f;
  }, fx);
  if (storage !== undefined)
    await page.addInitScript((v) => localStorage.setItem('platterhand.zoom', v), storage);
  await page.addInitScript({ path: path.join(here, 'fake-bridge.js') });
  if (setup) await page.addInitScript(setup.fn, setup.arg);
  await page.goto(url);
  await page.waitForFunction(() => document.querySelector('[data-id="footer"]'));
  const p = {
    page,
    byId: (id) => page.locator(`[data-id="${id}"]`),
    text: (id) => page.locator(`[data-id="${id}"]`).innerText(),
    fake: (fn, arg) => page.evaluate(fn, arg),
    calls: (cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd),
    key: (k) => page.keyboard.press(k),
    waitCall: (cmd, n = 1) =>
      page.waitForFunction(([c, k]) => window.__fake.count(c) >= k, [cmd, n], { timeout: 15000 }),
    waitText: (id, text) =>
      page.waitForFunction(
        ([i, t]) => {
          const el = document.querySelector(`[data-id="${i}"]`);
          return el && el.innerText.includes(t);
        },
        [id, text],
        { timeout: 15000 },
      ),
    status: () => page.evaluate(() => document.querySelector('.footer .status')?.innerText ?? ''),
    frame: () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))),
    async shot(name) {
      await page.screenshot({ path: path.join(shots, `${name}-${width}x${height}-${scheme}.png`) });
    },
    async close() {
      const violations = await page.evaluate(() => window.__fake.violations);
      await context.close();
      assert.deepEqual([...problems, ...violations], [], 'the page logged errors or broke the bridge contract');
    },
  };
  return p;
}

/** Roads through the page with the fake's default answers; each ends with its screen drawn. */
export const roads = {
  async files(p) {
    await p.key('Control+o');
    await p.page.waitForSelector('[data-id="files"]');
  },
  async release(p) {
    await roads.files(p);
    await p.key('Enter');
    await p.page.waitForSelector('[data-id="source"]');
  },
  async candidates(p) {
    await roads.release(p);
    await p.key('Enter');
    await p.page.waitForSelector('[data-id="candidates"]');
  },
  async found(p) {
    await roads.candidates(p);
    await p.key('Enter');
    await p.page.waitForSelector('[data-id="release-line"]');
  },
  async review(p) {
    await roads.found(p);
    await p.key('Enter');
    await p.page.waitForSelector('[data-id="wave-canvas"]');
  },
  async write(p) {
    await p.fake(() => {
      const f = window.__fake;
      f.handlers.review_apply = (a) => ({
        ...window.__fixtures.analyze.review,
        outcome: a.action.kind === 'accept' ? 'write' : 'continue',
      });
    });
    await roads.review(p);
    await p.key('Enter');
    await p.page.waitForSelector('[data-id="write-options"]');
    await p.waitText('write-options', 'Write 12 tracks');
  },
  async summary(p) {
    await roads.write(p);
    await p.key('Enter');
    await p.page.waitForSelector('[data-id="written"]');
  },
  async ready(p) {
    await p.fake(() => {
      window.__fake.answers.find_release = window.__fixtures.found_release;
    });
    await p.key('Control+r');
    await p.page.waitForSelector('[data-id="source"]');
    await p.key('Enter');
    await p.page.waitForSelector('[data-id="release-line"]');
    await p.key('Enter');
    await p.page.waitForSelector('[data-id="ready"]');
  },
  async recording(p, timeline, { wait = true } = {}) {
    await roads.ready(p);
    await p.fake((tl) => {
      window.__fake.statusTimeline = tl;
    }, timeline);
    await p.key('Enter');
    if (wait) await p.page.waitForSelector('[data-id="recording-side"]');
  },
};
